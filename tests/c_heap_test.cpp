// No call of the C library's allocator while a module's entry_point runs: the
// module's heap, the C++ runtime's included, is the host's. This host defines
// malloc and its kin itself, forwarding to glibc's own entry points, and counts
// every call made during a call of entry_point (or of a report's release) but
// outside the host's own solution callback; its allocator symbols take memory
// from glibc directly, so they are not counted.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "knapsack/mod.hpp"
#include "zun/abi.h"

extern "C" {
// glibc's allocator under its internal names. Calling these directly bypasses the counting
// definitions below, and forwarding to them keeps those definitions from calling themselves.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t align, size_t size);
void __libc_free(void *block);
}

namespace {

// Both atomics are initialised at compile time, so an allocation made before main finds them
// ready.
std::atomic<bool> counting{false};
std::atomic<uint64_t> c_heap_calls{0};

// Runs inside malloc itself, so it must not allocate. Relaxed order is enough because only the
// number matters.
void note() {
  if (counting.load(std::memory_order_relaxed))
    c_heap_calls.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

// Defined in the executable, this takes the place of glibc's malloc for the shared libraries as
// well, which is how their calls come to be counted.
void *malloc(size_t size) {
  note();
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  note();
  return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) {
  note();
  return __libc_realloc(block, size);
}
// A call with a null pointer counts as well.
void free(void *block) {
  note();
  __libc_free(block);
}
void *memalign(size_t align, size_t size) {
  note();
  return __libc_memalign(align, size);
}
void *aligned_alloc(size_t align, size_t size) {
  note();
  return __libc_memalign(align, size);
}
int posix_memalign(void **out, size_t align, size_t size) {
  note();
  void *block = __libc_memalign(align, size);
  // The error is the return value, and the caller's pointer stays untouched on failure.
  if (block == nullptr)
    return ENOMEM;
  *out = block;
  return 0;
}
void *valloc(size_t size) {
  note();
  return __libc_memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size);
}

// The host allocator of the module interface, straight from glibc.
uint8_t __zun_alloc_error_report_flag = 0;
uint8_t __zun_alloc_marker = 0;

// Blocks come from __libc_memalign and go back through __libc_free, so neither direction touches
// the counter. Alignments below 16 are raised to 16.
void *__zun_alloc(uint64_t size, uint64_t align) { return __libc_memalign(align < 16 ? 16 : align, size); }

void *__zun_alloc_zeroed(uint64_t size, uint64_t align) {
  void *block = __zun_alloc(size, align);
  if (block != nullptr)
    std::memset(block, 0, size);
  return block;
}

// Takes a new block each time and copies the smaller of the two sizes. If that fails, the old
// block is kept and still belongs to the caller.
void *__zun_realloc(void *block, uint64_t old_size, uint64_t align, uint64_t new_size) {
  void *grown = __zun_alloc(new_size, align);
  if (grown != nullptr) {
    std::memcpy(grown, block, old_size < new_size ? old_size : new_size);
    __libc_free(block);
  }
  return grown;
}

void __zun_dealloc(void *block, uint64_t, uint64_t) { __libc_free(block); }

// Uses write and _exit rather than stdio and exit, so ending here needs no memory and runs no exit
// handlers.
void __zun_alloc_error_handler(uint64_t, uint64_t) {
  static const char line[] = "allocation failed\n";
  (void)!::write(2, line, sizeof line - 1);
  ::_exit(86);
}

} // extern "C"

namespace {

namespace fs = std::filesystem;

class Module {
public:
  // RTLD_NOW binds the module's functions at load, ahead of any counted call. The fuel is set once
  // here, and all calls through this object draw on it.
  explicit Module(const char *path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr)
      return;
    entry_point_ = reinterpret_cast<decltype(entry_point_)>(::dlsym(handle_, "entry_point"));
    *static_cast<int64_t *>(::dlsym(handle_, "__fuel_remaining")) = int64_t{1} << 60;
  }
  bool loaded() const { return handle_ != nullptr && entry_point_ != nullptr; }

  // Calls entry_point and releases its report; the C heap calls made meanwhile.
  uint64_t c_heap_calls_of(const zun_challenge &challenge, const std::optional<std::string> &text,
                           zun_save_solution_fn save = nullptr, void *context = nullptr) const {
    // The absent text is the default; its pointer is only a non-null placeholder.
    zun_text record{ZUN_TEXT_ABSENT, reinterpret_cast<uint8_t *>(1), 0};
    if (text && !text->empty()) {
      // The module takes this buffer over and gives it back through __zun_dealloc, which ends in
      // __libc_free, so it has to come from the same heap. It is allocated before counting begins.
      auto *bytes = static_cast<uint8_t *>(__libc_malloc(text->size()));
      std::memcpy(bytes, text->data(), text->size());
      record = {text->size(), bytes, text->size()};
    } else if (text) {
      record = {0, reinterpret_cast<uint8_t *>(1), 0};
    }
    c_heap_calls = 0;
    counting = true;
    const uint64_t word =
        entry_point_(&challenge, reinterpret_cast<uint64_t>(save), reinterpret_cast<uint64_t>(context), &record);
    // Releasing the report runs module code too, so it stays inside the counted stretch.
    if (word != 0) {
      auto *report = reinterpret_cast<zun_error_report *>(word);
      report->release(report);
    }
    // Switched off before returning, or the test framework's own allocations would be counted.
    counting = false;
    return c_heap_calls;
  }

private:
  void *handle_;
  decltype(&::entry_point) entry_point_ = nullptr;
};

// The vectors are empty, but their pointers are non-null and aligned for their element types.
zun_challenge no_items() {
  zun_challenge challenge{};
  challenge.weights = {0, reinterpret_cast<uint32_t *>(alignof(uint32_t)), 0};
  challenge.values = {0, reinterpret_cast<uint32_t *>(alignof(uint32_t)), 0};
  challenge.pair_values = {0, reinterpret_cast<zun_i32_vec *>(alignof(zun_i32_vec)), 0};
  return challenge;
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing directory gives an empty list rather than an error, so the caller has to check the
// number found. Sorting makes the order independent of the file system.
std::vector<fs::path> json_files(const fs::path &dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto &entry : fs::recursive_directory_iterator(dir))
      if (entry.path().extension() == ".json")
        files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The host's callback: host code, whose own allocations do not count.
uint64_t keep_solution(void *context, const zun_solution *solution) {
  // Growing the vector below uses the counted heap. Counting can be resumed unconditionally
  // afterwards because this callback runs only inside a counted call.
  counting = false;
  // Each call replaces the items of the one before, so the last solution saved is what remains.
  static_cast<std::vector<uint64_t> *>(context)->assign(solution->selected_items.ptr,
                                                        solution->selected_items.ptr + solution->selected_items.len);
  counting = true;
  return 0;
}

// The count sees a call made directly, and one the C library makes inside itself.
TEST(CHeap, TheCountSeesTheCLibrarysOwnCallsToo) {
  c_heap_calls = 0;
  counting = true;
  // strdup allocates inside the C library. If that call went unseen, the zeros expected by the
  // other tests would prove nothing.
  char *copy = ::strdup("counted");
  counting = false;
  EXPECT_EQ(c_heap_calls, 1u);
  free(copy);
}

TEST(CHeap, NoCallWhileTheReaderAcceptsOrRejectsAnyCaseText) {
  const Module molten_ka(ZUN_MOLTEN_KA);
  ASSERT_TRUE(molten_ka.loaded()) << ::dlerror();
  std::vector<fs::path> cases = json_files(ZUN_JSON_CASES_DIR);
  const std::vector<fs::path> suite = json_files(ZUN_JSON_TEST_SUITE_DIR);
  // Stops the test from passing on a missing or partial set of files.
  ASSERT_EQ(suite.size(), 318u) << "the vendored JSONTestSuite is incomplete";
  cases.insert(cases.end(), suite.begin(), suite.end());
  ASSERT_GT(cases.size(), 50u);
  std::printf("%zu case texts, %zu of them JSONTestSuite's\n", cases.size(), suite.size());
  const zun_challenge challenge = no_items();
  // Neither text has a buffer, but they differ in the record: one has the absent capacity, the
  // other capacity 0.
  for (const std::optional<std::string> &text : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(molten_ka.c_heap_calls_of(challenge, text), 0u);
  for (const fs::path &path : cases) {
    SCOPED_TRACE(path.string());
    const std::string text = read_file(path);
    // As the text itself, and as one member's value, so every value reaches the reader.
    EXPECT_EQ(molten_ka.c_heap_calls_of(challenge, text), 0u);
    // A text such as [1] is no object and is rejected at the top, but as {"v":[1]} it is read in
    // full. The joined string is built before counting begins.
    EXPECT_EQ(molten_ka.c_heap_calls_of(challenge, "{\"v\":" + text + "}"), 0u);
  }
}

TEST(CHeap, NoCallWhileGraspTabuSolves) {
  const Module grasp_tabu(ZUN_GRASP_TABU);
  ASSERT_TRUE(grasp_tabu.loaded()) << ::dlerror();
  using namespace zun_challenges::knapsack;
  for (uint8_t seed_byte : {1, 2, 3}) {
    std::array<uint8_t, 32> seed{};
    seed[0] = seed_byte;
    auto challenge = generate_instance(seed, Track{40, 30});
    ASSERT_TRUE(challenge);
    // One run without parameters, one with accepted parameters and one with a text that is
    // rejected.
    for (const std::optional<std::string> &text :
         {std::optional<std::string>(), std::optional<std::string>(R"({"tabu_tenure": 5, "stall_rounds": 10})"),
          std::optional<std::string>("[not an object")}) {
      SCOPED_TRACE(text.value_or("(absent)"));
      std::vector<uint64_t> kept;
      // The instance and its record are made while the arguments are evaluated, ahead of the
      // counted stretch.
      EXPECT_EQ(grasp_tabu.c_heap_calls_of(challenge.value().abi(), text, keep_solution, &kept), 0u);
      // The rejected text ends in a report before solving starts, so no solution is expected.
      if (text && text->front() == '[')
        continue;
      // Shows that the solver really ran and saved something, so the count of 0 does not come from
      // an early return.
      EXPECT_FALSE(kept.empty());
    }
  }
}

} // namespace
