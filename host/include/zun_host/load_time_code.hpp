// What in a module the dynamic loader would run or make writable code of,
// read from its program headers and dynamic section before it is loaded:
// loading a module must run none of its own logic.
#pragma once

#include <string>
#include <vector>

#include "zun_host/expected.hpp"

namespace zun_host {

// Each thing found, as "what (why a module may not have it)", in the order of
// the file; empty when the module may be loaded. Fails when the file is no
// 64-bit ELF file or its headers do not fit inside it.
Expected<std::vector<std::string>> load_time_code(const std::string &path);

} // namespace zun_host
