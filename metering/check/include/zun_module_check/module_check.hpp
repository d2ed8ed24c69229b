// The check of a built module's machine code, which the kit's build step and
// the loader both run: every function of the module's own code is metered and
// commits before it returns; no system call, no call of the host allocator but
// the memory accounting's, no write of the runtime's figures but the runtime's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zun::module_check {

struct Finding {
  std::string function; // demangled
  uint64_t address = 0;
  std::string problem;

  std::string text() const;
};

struct CodeReport {
  std::vector<Finding> findings;
  size_t metered = 0;
  size_t exempt = 0;
};

struct CodeCheck {
  std::string error; // the file could not be checked at all; empty otherwise
  // Not an x86-64 ELF file exporting entry_point: not a module at all, which
  // the loader reports in its own terms.
  bool not_a_module = false;
  CodeReport report;
};

// The check of the x86-64 shared library in `bytes` (a module's file, read
// whole); `name` only names it in errors. Unless `any_library`, a file that
// does not export the module interface is no module.
CodeCheck check_code(const std::string &name, std::string_view bytes, bool any_library = false);

// The same, reading the file at `path`.
CodeCheck check_code_file(const std::string &path, bool any_library = false);

// The SHA-256 of `bytes` in lower-case hex, which names a kept verdict.
std::string sha256_hex(std::string_view bytes);

// One line for a refused import: its C++ name and, where there is one, the
// usual cause in the module's source.
std::string explain_import(const std::string &symbol);

// Whether there is a usual cause to name for it.
bool has_known_cause(const std::string &symbol);

} // namespace zun::module_check
