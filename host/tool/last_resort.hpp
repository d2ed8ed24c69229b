// What ends zun when something unforeseen fails: one line on standard error,
// exit status 2, and no temporary file left behind, whether an exception
// reaches main or a thread ends the process through std::terminate.
#pragma once

namespace zun_tool {

void install_last_resort();
// For main's catch: `what` is the exception's message, or null for one that is none.
int unexpected_failure(const char *what) noexcept;

} // namespace zun_tool
