// What a module imports, read from its dynamic symbol table before it is
// loaded, and which of those imports the module interface does not allow.
#pragma once

#include <string>
#include <vector>

#include "zun_host/expected.hpp"

namespace zun_host {

// The names of the undefined symbols in the dynamic symbol table of the ELF
// file at `path`, in table order. Fails when the file is no 64-bit ELF file or
// its tables do not fit inside it.
Expected<std::vector<std::string>> dynamic_imports(const std::string &path);

// The imports neither in the module import list nor in `also_allowed`, each once, in order.
std::vector<std::string> disallowed_imports(const std::vector<std::string> &imports,
                                            const std::vector<std::string> &also_allowed);

} // namespace zun_host
