// Before dlopen, like the import check: a module whose code is not metered
// throughout, or that calls the system or the allocator itself, or writes the
// runtime's figures, must not run even its start-up code.
#include "zun_host/module_code_check.hpp"

#include <cstdlib>
#include <cstring>

#include "zun_module_check/module_check.hpp"

namespace zun_host {

Expected<void> check_module_code(const std::string &path) {
  // Only for the sandbox's own tests, whose modules make raw system calls
  // the sandbox must stop: an operator's switch, never a module's.
  if (const char *skip = std::getenv("ZUN_TESTS_SKIP_CODE_CHECK"); skip != nullptr && std::strcmp(skip, "1") == 0)
    return {};
  const zun::module_check::CodeCheck checked = zun::module_check::check_code_file(path);
  if (!checked.error.empty())
    return Error{checked.error};
  const auto &findings = checked.report.findings;
  if (findings.empty())
    return {};
  std::string message = "module " + path + " is refused by the code check: " + findings.front().text();
  if (findings.size() > 1)
    message += " (and " + std::to_string(findings.size() - 1) + " more; zun-module-check lists them all)";
  return Error{message};
}

} // namespace zun_host
