// Entries of zun's caches of facts about module files (their digests, their
// code check's verdicts): one small file per module in a folder of the user's
// cache, written whole or not at all, the folder kept to a bounded size.
// A cache that cannot be read or written only makes zun slower.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zun_host::cache {

// What the entry at `path` holds, up to `most` bytes; empty when there is none.
std::string read_entry(const std::string &path, size_t most);

// Writes `contents` through a temporary and a rename, so that a reader sees a
// whole entry or none (the folders made, private to the user), then prunes
// the folder.
void write_entry(const std::string &path, std::string_view contents);

} // namespace zun_host::cache
