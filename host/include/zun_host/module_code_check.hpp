// The loader's check of a module's machine code, before it is mapped.
#pragma once

#include <string>

#include "zun_host/expected.hpp"

namespace zun_host {

// An error naming the check's first finding when the module's code is not
// metered throughout or does what a module may not.
Expected<void> check_module_code(const std::string &path);

} // namespace zun_host
