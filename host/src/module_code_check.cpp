// Before dlopen, like the import check: a module whose code is not metered
// throughout, or that calls the system or the allocator itself, or writes the
// runtime's figures, must not run even its start-up code.
#include "zun_host/module_code_check.hpp"

#include "zun_module_check/module_check.hpp"

namespace zun_host {

Expected<void> check_module_code(const std::string &path) {
  const zun::module_check::CodeCheck checked = zun::module_check::check_code_file(path);
  // What is no module at all the loader refuses in its own terms.
  if (checked.not_a_module)
    return {};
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
