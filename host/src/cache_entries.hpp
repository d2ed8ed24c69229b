// Entries of zun's caches of facts about module files (their digests, their
// code check's verdicts): one small file per module in a folder of the user's
// cache, written whole or not at all, the folder kept to a bounded size.
// A cache that cannot be read or written only makes zun slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace zun_host::cache {

// The folder `name` of zun's cache: in ZUN_CACHE_DIR, else XDG_CACHE_HOME/zun,
// else ~/.cache/zun (as scripts/setup); empty when none of them is an
// absolute path.
std::string folder(std::string_view name);

// Whether a file changed long enough ago that its times tell every later
// change of it. File times come from a clock that may tick only every few
// milliseconds (or seconds, on some file systems), so a second change in the
// same tick as the first would leave them as they were: an entry is made only
// for a file that has settled, its later change time passed by at least
// 3 s (ZUN_TEST_DIGEST_SETTLE_MS shortens it where
// the environment carries it, which costs a miss on coarse-ticking file
// systems, never a wrong entry on the ones tests use).
bool settled(const struct stat &file);

// What the entry at `path` holds, up to `most` bytes; empty when there is none.
std::string read_entry(const std::string &path, size_t most);

// Writes `contents` through a temporary and a rename, so that a reader sees a
// whole entry or none (the folders made, private to the user), then prunes
// the folder.
void write_entry(const std::string &path, std::string_view contents);

} // namespace zun_host::cache
