// The metering tests' host: module loading, calls and child processes.
#include "module_host.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "zun_host/checking_allocator.hpp"

namespace zun_metering_test {
namespace {

// T is the type behind the pointer, so one helper serves functions and data alike. A missing
// export ends the process with status 2, so the pointers the constructor stores are never null.
template <class T> T *symbol(void *handle, const char *name, const std::string &path) {
  void *address = ::dlsym(handle, name);
  if (address == nullptr) {
    std::fprintf(stderr, "%s does not export %s\n", path.c_str(), name);
    std::exit(2);
  }
  return reinterpret_cast<T *>(address);
}

// The child wrote through descriptors that share this file's offset, which therefore stands at the
// end of the output; without the rewind nothing would be read.
std::string read_all(std::FILE *file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  return text;
}

// Absent and empty texts both carry length 0 and the address 1, which is non-null but points to no
// storage; only the first field tells them apart. Other texts get a block of exactly their own
// length: "null" becomes {4, bytes, 4}.
zun_text hand_over(const std::optional<std::string> &text) {
  if (!text)
    return {ZUN_TEXT_ABSENT, reinterpret_cast<uint8_t *>(1), 0};
  if (text->empty())
    return {0, reinterpret_cast<uint8_t *>(1), 0};
  auto *bytes = static_cast<uint8_t *>(zun_host::CheckingAllocator::instance().allocate_for_handover(text->size()));
  std::memcpy(bytes, text->data(), text->size());
  return {text->size(), bytes, text->size()};
}

} // namespace

loaded_module::loaded_module(const std::string &path) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    std::exit(2);
  }
  // symbol returns T *, so the member's own pointer is stripped first to avoid a pointer to a
  // pointer.
  entry_point_ = symbol<std::remove_pointer_t<decltype(entry_point_)>>(handle_, "entry_point", path);
  help_ = symbol<std::remove_pointer_t<decltype(help_)>>(handle_, "help", path);
  fuel_remaining_ = symbol<int64_t>(handle_, "__fuel_remaining", path);
  runtime_signature_ = symbol<uint64_t>(handle_, "__runtime_signature", path);
  curr_memory_usage_ = symbol<int64_t>(handle_, "__curr_memory_usage", path);
}

loaded_module::~loaded_module() { ::dlclose(handle_); }

// Both counters are process-wide, so the differences belong to this call alone only while no other
// thread spends fuel. Concurrent callers have to compare totals after joining their threads.
call_outcome loaded_module::call(const zun_challenge &challenge, uint64_t save_fn, uint64_t save_context,
                                 const std::optional<std::string> &text) {
  zun_text record = hand_over(text);
  const int64_t fuel_before = fuel_remaining();
  const uint64_t signature_before = runtime_signature();
  const uint64_t word = entry_point_(&challenge, save_fn, save_context, &record);
  call_outcome outcome;
  outcome.fuel_spent = fuel_before - fuel_remaining();
  outcome.signature_part = signature_before ^ runtime_signature();
  outcome.ok = word == 0;
  // A non-zero word is the address of an error report. Its message is copied by length before
  // release, because the report must not be touched afterwards.
  if (word != 0) {
    auto *report = reinterpret_cast<zun_error_report *>(word);
    outcome.message.assign(report->message, report->message_len);
    report->release(report);
  }
  return outcome;
}

call_outcome loaded_module::call_help() {
  const int64_t fuel_before = fuel_remaining();
  const uint64_t signature_before = runtime_signature();
  help_();
  call_outcome outcome;
  outcome.ok = true;
  outcome.fuel_spent = fuel_before - fuel_remaining();
  outcome.signature_part = signature_before ^ runtime_signature();
  return outcome;
}

zun_challenge empty_challenge(uint8_t seed0, uint64_t item_count, uint32_t max_weight) {
  zun_challenge challenge{};
  challenge.seed[0] = seed0;
  challenge.item_count = item_count;
  // Empty vectors get an aligned, non-null address with length 0, a placeholder that must not be
  // dereferenced.
  challenge.weights = {0, reinterpret_cast<uint32_t *>(alignof(uint32_t)), 0};
  challenge.values = {0, reinterpret_cast<uint32_t *>(alignof(uint32_t)), 0};
  challenge.pair_values = {0, reinterpret_cast<zun_i32_vec *>(alignof(zun_i32_vec)), 0};
  challenge.max_weight = max_weight;
  return challenge;
}

// A final newline adds no extra entry, while a blank line gives an empty one: "remaining 0\n"
// yields just {"remaining", "0"}.
std::vector<std::vector<std::string>> child_outcome::report_lines() const {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;)
      words.push_back(word);
    lines.push_back(std::move(words));
  }
  return lines;
}

child_outcome run_in_child(const std::function<void(std::FILE *report)> &body, std::chrono::seconds limit) {
  std::FILE *out = std::tmpfile(), *err = std::tmpfile(), *report = std::tmpfile();
  if (out == nullptr || err == nullptr || report == nullptr) {
    std::perror("tmpfile");
    std::exit(2);
  }
  // Anything still buffered here would be copied by fork, and the child's own flush would then
  // write it a second time, into the captured output.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (child == 0) {
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    std::setvbuf(report, nullptr, _IONBF, 0);
    body(report);
    // _exit skips the exit handlers and static destructors inherited from the test process, and it
    // flushes no stdio buffers either, so that is done by hand.
    std::fflush(nullptr);
    ::_exit(0);
  }
  child_outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, so this polls every 2 ms until it
  // ends or the deadline passes.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A child killed at the deadline has been reaped by now and reports 128 + 9 = 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = read_all(out);
  outcome.err = read_all(err);
  outcome.report = read_all(report);
  std::fclose(out);
  std::fclose(err);
  std::fclose(report);
  return outcome;
}

} // namespace zun_metering_test
