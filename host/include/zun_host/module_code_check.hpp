// The loader's check of a module's machine code, before it is mapped.
#pragma once

#include <string>

#include "zun_host/expected.hpp"

namespace zun_host {

// An error naming the check's first finding when the module's code is not
// metered throughout or does what a module may not. A pass is kept in
// `cache_folder` (zun's cache's module-checks); empty: in the user's own
// ~/.cache/zun/module-checks, the home found in the password database. By
// `digest`, the SHA-256 of the module's bytes, where it is given; else by the
// file's identity once its times have settled.
Expected<void> check_module_code(const std::string &path, const std::string &cache_folder, const std::string &digest);

} // namespace zun_host
