// What a refused import usually means in the module's source: an author sees
// the C++ name and the cause, not a mangled symbol.
#include "zun_module_check/module_check.hpp"

#include "llvm/Demangle/Demangle.h"

#include <string_view>

namespace zun::module_check {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first matching test wins, so narrower tests stand before wider ones. C functions are matched
// by symbol, C++ ones by demangled name, mostly as a substring because the name carries its scope
// and parameter types. The returned views point at string literals, so they outlive both
// arguments.
std::string_view cause(std::string_view symbol, std::string_view name) {
  // Must precede the test for the whole namespace below, which would also match these names and
  // give the vaguer cause.
  if (name.starts_with("zun::module_algorithm::solve_challenge") || name.starts_with("zun::module_algorithm::help"))
    return "a hook the module does not define: it is missing or misspelt, or its parameters differ from "
           "those in zun_algorithms/algorithm.hpp";
  if (name.starts_with("zun::module_algorithm::"))
    return "declared in the algorithm's namespace but defined nowhere in the module";
  if (symbol == "__cxa_atexit")
    return "a global or static object with a destructor: modules may not register exit handlers "
           "(build it on first use and never destroy it, or make it constinit without a destructor)";
  if (symbol.starts_with("pthread_create") || symbol == "pthread_join" || symbol == "pthread_detach" ||
      has(name, "std::__1::thread") || has(name, "std::__1::jthread"))
    return "modules start no threads";
  if (has(name, "random_device") || symbol == "getrandom" || symbol == "getentropy")
    return "random_device: modules have no system access (seed a generator from the challenge's seed)";
  // A parameter type is enough to match:
  // std::__1::this_thread::sleep_for(std::__1::chrono::duration<...> const&) lands here, not under
  // threads.
  if (has(name, "chrono::") || symbol.starts_with("clock") || symbol == "time" || symbol == "gettimeofday")
    return "clocks: modules have no system access (pace the search by the fuel left)";
  if (has(name, "basic_filebuf") || has(name, "fstream") || symbol == "fopen" || symbol == "fopen64" ||
      symbol == "open" || symbol == "open64" || symbol == "fclose" || symbol == "fread")
    return "file streams: modules have no system access";
  if (symbol == "dlsym" || symbol == "dlopen" || symbol == "dlvsym")
    return "modules may not look up or load other code";
  if (symbol == "printf" || symbol == "fprintf" || symbol == "vfprintf" || symbol == "snprintf" ||
      symbol == "sprintf" || symbol == "vsnprintf" || symbol == "puts")
    return "the C library's formatting is unmetered: the module's own (metered) printf family serves "
           "these; is the kit's runtime linked?";
  // An empty view means no known cause: explain_import then prints the name alone and
  // has_known_cause returns false.
  return {};
}

} // namespace

std::string explain_import(const std::string &symbol) {
  // Demangling returns a plain C name unchanged, so fopen gives "fopen: file streams: ..." without
  // brackets, while _ZNSt3__16thread6detachEv gives "std::__1::thread::detach()
  // (_ZNSt3__16thread6detachEv): modules start no threads".
  const std::string name = llvm::demangle(symbol);
  std::string line = name;
  if (name != symbol)
    line += " (" + symbol + ")";
  if (const std::string_view why = cause(symbol, name); !why.empty())
    line += ": " + std::string(why);
  return line;
}

// Asks cause with the same two names as explain_import, so it is true exactly when that line
// carries a cause.
bool has_known_cause(const std::string &symbol) { return !cause(symbol, llvm::demangle(symbol)).empty(); }

} // namespace zun::module_check
