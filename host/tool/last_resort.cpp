// The last resort of zun: an exception nothing else caught.
#include "last_resort.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

#include "tool.hpp"
#include "zun_host/output_file.hpp"

namespace zun_tool {
namespace {

void say(const char *what) noexcept {
  std::string line = std::string("zun: internal error: ") + (what != nullptr ? what : "an unknown exception") +
                     " (a fault of zun; please report it)";
  for (char &c : line)
    if (c == '\n' || c == '\r')
      c = ' ';
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

// An exception escaping a thread (or a noexcept function) arrives here
// instead of aborting with a core and the temporaries left.
[[noreturn]] void on_terminate() noexcept {
  zun_host::remove_temporary_files();
  const char *what = nullptr;
  try {
    if (const auto current = std::current_exception())
      std::rethrow_exception(current);
  } catch (const std::exception &error) {
    what = error.what();
    say(what);
    std::_Exit(kBadInput);
  } catch (...) {
  }
  say(what);
  std::_Exit(kBadInput);
}

} // namespace

void install_last_resort() { std::set_terminate(on_terminate); }

int unexpected_failure(const char *what) noexcept {
  zun_host::remove_temporary_files();
  std::fflush(stdout);
  say(what);
  return kBadInput;
}

} // namespace zun_tool
