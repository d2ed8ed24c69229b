// Test modules for the host tooling: one source, built once per behaviour
// (PROBE_BEHAVIOUR names it), each doing one thing a real module might do to
// its host: save solutions, exhaust its budget, crash, hang, allocate, chatter,
// leave a child process behind, import what a module may not.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

#include "zun/abi.h"
#include "zun_algorithms/algorithm.hpp"
#include "zun_memory/memory.hpp"

namespace {

enum class Behaviour {
  saves_then_burns,    // three solutions (one rejected), then work until the budget runs out
  saves_then_exits_87, // the same solutions, then the exhaustion line and exit 87 by hand
  crashes,             // a write through a null pointer
  terminates_itself,   // sends itself SIGTERM: its own end, not a scheduler's
  hangs,               // waits for a signal that never comes
  allocates,           // holds 64 MiB for a moment, then answers success
  chatters,            // a byte that is not UTF-8, 2 MiB on each of stdout and stderr, then success
  answers,             // saves one solution, 8 bytes held and released, success
  answers_changed,     // as answers, with one more allocation
  misuses_the_heap,    // keeps 24 bytes and releases a 16-byte block as 8 bytes
  forks,               // leaves a child behind that waits forever, prints its pid, success
  imports_qsort,       // sorts with the C library's qsort, which no module may import
  prints_unflushed,    // prints a line it leaves in the C library's buffer, success
  forges_last_word,    // writes the runner's last word on its channel itself, then crashes
  release_crashes,     // answers an error whose report's release writes through a null pointer
  release_burns,       // ... whose release works until its budget runs out
  release_exits,       // ... whose release ends the process with status 0
  writes_the_instance, // makes every weight 0 in its view of the instance, saves every item, success
};

constexpr Behaviour kBehaviour = Behaviour::PROBE_BEHAVIOUR;

// Returns whether the host accepted it.
bool save(uint64_t save_fn, uint64_t save_context, std::initializer_list<uint64_t> items) {
  zun_challenges::knapsack::Solution solution;
  for (uint64_t item : items)
    solution.selected_items.push_back(item);
  const auto fn = reinterpret_cast<zun_save_solution_fn>(save_fn);
  const uint64_t report = fn(reinterpret_cast<void *>(save_context), &solution.abi());
  if (report == 0)
    return true;
  (void)zun::ErrorReport::adopt(report);
  return false;
}

void save_three(uint64_t save_fn, uint64_t save_context) {
  save(save_fn, save_context, {7});
  save(save_fn, save_context, {3, 3}); // rejected: duplicate items
  save(save_fn, save_context, {7, 9, 10});
}

void hold_and_release(uint64_t bytes) {
  void *block = zun::memory::allocate_or_fail(bytes, 8);
  static_cast<volatile char *>(block)[0] = 1;
  zun::memory::release(block, bytes, 8);
}

int compare_words(const void *a, const void *b) {
  const uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
  return (x > y) - (x < y);
}

[[gnu::noinline]] uint64_t burn(uint64_t x) { return x * 6364136223846793005ull + 1442695040888963407ull; }

void write_all(int fd, uint64_t bytes) {
  char chunk[4096];
  for (auto &c : chunk)
    c = fd == 1 ? 'o' : 'e';
  std::FILE *stream = fd == 1 ? stdout : stderr;
  for (uint64_t done = 0; done < bytes; done += sizeof chunk)
    std::fwrite(chunk, 1, sizeof chunk, stream);
  std::fflush(stream);
}

// An error report whose release misbehaves; the host takes the run's figures
// before it releases a report, so none of this may change them.
void misbehaving_release(zun_error_report *) {
  switch (kBehaviour) {
  case Behaviour::release_crashes:
    *static_cast<volatile int *>(nullptr) = 1;
    break;
  case Behaviour::release_burns: {
    volatile uint64_t x = 1;
    for (;;)
      x = burn(x);
  }
  default:
    std::exit(0);
  }
}

uint64_t misbehaving_report() {
  static constexpr char kMessage[] = "a report that cannot be released";
  auto *report = static_cast<zun_error_report *>(zun::memory::allocate_or_fail(sizeof(zun_error_report), 8));
  *report = {misbehaving_release, kMessage, sizeof kMessage - 1, nullptr, 0};
  return reinterpret_cast<uint64_t>(report);
}

} // namespace

namespace zun::module_algorithm {

Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn, uint64_t save_context,
                       const Hyperparameters &) {
  switch (kBehaviour) {
  case Behaviour::saves_then_burns: {
    save_three(save_fn, save_context);
    volatile uint64_t x = 1;
    for (;;)
      x = burn(x);
  }
  case Behaviour::saves_then_exits_87:
    save_three(save_fn, save_context);
    std::printf("\nRuntime signature: %lu\n", static_cast<unsigned long>(__runtime_signature));
    std::exit(87);
  case Behaviour::crashes:
    *static_cast<volatile int *>(nullptr) = 1;
    return ErrorReport::from_message("still alive after a write through a null pointer");
  case Behaviour::terminates_itself:
    ::kill(::getpid(), SIGTERM);
    for (;;)
      ::pause();
  case Behaviour::hangs:
    for (;;)
      ::pause();
  case Behaviour::allocates:
    hold_and_release(64u << 20);
    return Status::success();
  case Behaviour::chatters:
    std::fputs("\xff\n", stdout);
    write_all(1, 2u << 20);
    write_all(2, 2u << 20);
    return Status::success();
  case Behaviour::misuses_the_heap:
    (void)zun::memory::allocate_or_fail(24, 8);
    zun::memory::release(zun::memory::allocate_or_fail(16, 8), 8, 8);
    return Status::success();
  case Behaviour::forks:
    if (const pid_t child = ::fork(); child == 0) {
      for (;;)
        ::pause();
    } else {
      std::printf("child %d\n", static_cast<int>(child));
      std::fflush(stdout);
    }
    return Status::success();
  case Behaviour::imports_qsort: {
    uint64_t words[] = {3, 1, 2};
    std::qsort(words, 3, sizeof words[0], compare_words);
    return words[0] == 1 ? Status::success() : ErrorReport::from_message("qsort did not sort");
  }
  case Behaviour::prints_unflushed:
    std::fputs("left in the buffer\n", stdout);
    return Status::success();
  case Behaviour::forges_last_word: {
    constexpr char line[] = "{\"event\":\"ended\",\"exit_status\":0}\n";
    (void)!::write(3, line, sizeof line - 1);
    *static_cast<volatile int *>(nullptr) = 1;
    return ErrorReport::from_message("still alive after a write through a null pointer");
  }
  case Behaviour::release_crashes:
  case Behaviour::release_burns:
  case Behaviour::release_exits:
    return ErrorReport::adopt(misbehaving_report());
  case Behaviour::writes_the_instance: {
    // A forgery: with no weight, every item fits.
    for (auto &weight : const_cast<zun_challenges::knapsack::Challenge &>(challenge).weights)
      weight = 0;
    zun_challenges::knapsack::Solution all;
    for (uint64_t item = 0; item < challenge.item_count; ++item)
      all.selected_items.push_back(item);
    const auto fn = reinterpret_cast<zun_save_solution_fn>(save_fn);
    if (const uint64_t report = fn(reinterpret_cast<void *>(save_context), &all.abi()); report != 0)
      (void)zun::ErrorReport::adopt(report);
    return Status::success();
  }
  case Behaviour::answers:
  case Behaviour::answers_changed:
    save(save_fn, save_context, {1, 2});
    hold_and_release(8);
    if (kBehaviour == Behaviour::answers_changed)
      hold_and_release(16);
    return Status::success();
  }
  return Status::success();
}

void help() {
  std::fputs("probe help\n", stdout);
  std::fflush(stdout);
}

} // namespace zun::module_algorithm
