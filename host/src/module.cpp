// Loading a module and calling it as the module interface prescribes.
#include "zun_host/module.hpp"

#include "zun_host/load_time_code.hpp"
#include "zun_host/module_imports.hpp"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace zun_host {
namespace {

// The offset in its page of the stack pointer from which the module is
// called. Any would do.
constexpr uintptr_t kCallStackOffset = 0x830;

// Calls into the module with the stack pointer at the same offset in its page
// on every run. The module's own memory and string functions cost the same at
// every alignment, but an author's code may still branch on an address's low
// bits (alignment checks, pointer hashing); address-space randomisation moves
// the stack by multiples of 16 bytes, so without this the fuel and signature
// of such code working on buffers on its stack would change from run to run.
// Set by pin_call_stack_pointer: the whole address, at the same page offset.
uintptr_t pinned_stack_pointer = 0;
constexpr uintptr_t kMostPinnedPad = uintptr_t{1} << 20;

template <class Call> __attribute__((noinline)) auto at_fixed_stack_offset(Call &&call) {
  uintptr_t stack = 0;
  asm volatile("mov %%rsp, %0" : "=r"(stack));
  const uintptr_t pinned = pinned_stack_pointer;
  const uintptr_t above = pinned != 0 && stack > pinned && stack - pinned < kMostPinnedPad
                              ? stack - pinned
                              : (stack - kCallStackOffset) & 4095;
  // Sixteen bytes more, so that the pad is never empty.
  volatile char *pad = static_cast<char *>(__builtin_alloca(above + 16));
  pad[0] = 0;
  auto result = call();
  // The pad lives until the call returns: no tail call may drop it first.
  asm volatile("" : : "r"(pad) : "memory");
  return result;
}

template <class T> T load_relaxed(const T *address) { return __atomic_load_n(address, __ATOMIC_RELAXED); }

// dlsym also searches the module's own dependencies; an export counts only
// when the module itself defines it.
void *own_symbol(void *handle, const link_map *module_map, const char *name) {
  void *address = ::dlsym(handle, name);
  if (address == nullptr)
    return nullptr;
  Dl_info info{};
  link_map *owner = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) == 0 || owner != module_map)
    return nullptr;
  return address;
}

} // namespace

void pin_call_stack_pointer(uintptr_t stack_pointer) {
  pinned_stack_pointer = (stack_pointer & ~uintptr_t{4095}) | kCallStackOffset;
}

Globals GlobalAddresses::read() const {
  return Globals{load_relaxed(fuel_remaining), load_relaxed(runtime_signature), load_relaxed(curr_memory_usage),
                 load_relaxed(total_memory_usage), load_relaxed(max_memory_usage)};
}

Expected<Module> Module::load(const std::string &path, const std::vector<std::string> &also_allowed) {
  if (path.empty())
    return Error{"no module given"};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return Error{"module not found: " + path};
    return Error{"cannot read module " + path + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(info.st_mode))
    return Error{"module " + path + " is not a regular file"};

  // Before dlopen: loading alone would run the module's start-up code and bind
  // its imports.
  auto imports = dynamic_imports(path);
  if (!imports)
    return imports.take_error();
  if (const auto refused = disallowed_imports(*imports, also_allowed); !refused.empty()) {
    std::string list;
    for (const auto &symbol : refused)
      list += (list.empty() ? "" : ", ") + symbol;
    return Error{"module " + path + " imports what a module may not: " + list +
                 " (an operator who accepts an import allows it with --allow-import NAME)"};
  }

  auto load_time = load_time_code(path);
  if (!load_time)
    return load_time.take_error();
  if (!load_time->empty()) {
    std::string list;
    for (const auto &what : *load_time)
      list += (list.empty() ? "" : "; ") + what;
    return Error{"module " + path + " would run code or make code writable at load, which a module may not: " + list};
  }

  // A name without a slash would be looked up on the library search path.
  const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
  ::dlerror();
  void *handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = ::dlerror();
    return Error{"module " + path + " is not a loadable shared library: " + (why != nullptr ? why : "unknown error")};
  }
  link_map *module_map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &module_map) != 0) {
    ::dlclose(handle);
    return Error{"module " + path + ": cannot inspect the loaded library"};
  }

  Module module;
  module.handle_ = handle;
  module.module_map_ = module_map;
  std::vector<std::string> missing;
  auto find = [&](const char *symbol) {
    void *address = own_symbol(handle, module_map, symbol);
    if (address == nullptr)
      missing.emplace_back(symbol);
    return address;
  };
  module.entry_point_ = reinterpret_cast<decltype(module.entry_point_)>(find("entry_point"));
  module.help_ = reinterpret_cast<decltype(module.help_)>(find("help"));
  module.globals_.fuel_remaining = static_cast<int64_t *>(find("__fuel_remaining"));
  module.globals_.runtime_signature = static_cast<uint64_t *>(find("__runtime_signature"));
  module.globals_.curr_memory_usage = static_cast<int64_t *>(find("__curr_memory_usage"));
  module.globals_.total_memory_usage = static_cast<int64_t *>(find("__total_memory_usage"));
  module.globals_.max_memory_usage = static_cast<int64_t *>(find("__max_memory_usage"));
  if (!missing.empty()) {
    std::string list;
    for (const auto &symbol : missing)
      list += (list.empty() ? "" : ", ") + symbol;
    return Error{"module " + path + " is not a zun module: it lacks the export" + (missing.size() > 1 ? "s " : " ") +
                 list};
  }
  return module;
}

Module::Module(Module &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), module_map_(other.module_map_), entry_point_(other.entry_point_),
      help_(other.help_), globals_(other.globals_), pending_report_(std::exchange(other.pending_report_, nullptr)) {}

// The module stays mapped: an exit handler may still read its globals, and
// unloading buys nothing in a process that ends after the call.
Module::~Module() = default;

void Module::set_fuel(int64_t budget) const { __atomic_store_n(globals_.fuel_remaining, budget, __ATOMIC_RELAXED); }

Globals Module::globals() const { return globals_.read(); }

Answer Module::call_entry_point(const zun_challenge &challenge, zun_save_solution_fn save_fn, void *save_context,
                                const zun_text *hyperparameters) {
  const uint64_t word = at_fixed_stack_offset([&] {
    return entry_point_(&challenge, reinterpret_cast<uint64_t>(save_fn), reinterpret_cast<uint64_t>(save_context),
                        hyperparameters);
  });
  Answer answer;
  answer.globals = globals_.read();
  if (word != 0) {
    auto *report = reinterpret_cast<zun_error_report *>(word);
    answer.success = false;
    if (report->message != nullptr)
      answer.message.assign(report->message, report->message_len);
    if (report->backtrace != nullptr)
      answer.backtrace.assign(report->backtrace, report->backtrace_len);
    pending_report_ = report;
  }
  return answer;
}

void Module::release_report() {
  if (zun_error_report *report = std::exchange(pending_report_, nullptr))
    report->release(report);
}

void Module::call_help() const {
  at_fixed_stack_offset([&] {
    help_();
    return 0;
  });
}

void *Module::optional_export(const char *name) const { return own_symbol(handle_, module_map_, name); }

} // namespace zun_host
