// The loader in process: what it says about files that are no module, and the
// calling order it keeps with a real one (globals read and the message copied
// before the report is released).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "knapsack/mod.hpp"
#include "zun_host/checking_allocator.hpp"
#include "zun_host/module.hpp"

namespace {

using zun_host::Module;

// A folder of this process's own, so that two build trees testing at once
// never write each other's files.
class PrivateFolder {
public:
  PrivateFolder() {
    std::string pattern = ::testing::TempDir() + "/zun_loader_test.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~PrivateFolder() {
    if (!path_.empty())
      std::filesystem::remove_all(path_);
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

TEST(ModuleLoader, NamesWhatIsWrongInOneLine) {
  const PrivateFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string text_file = folder.path() + "/not_a_library.txt";
  std::ofstream(text_file) << "hello\n";
  // A module cut short: its symbol tables lie past the end of the file.
  const std::string truncated = folder.path() + "/truncated_module.so";
  {
    std::ifstream whole(MOLTEN_KA_PATH, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/nonexistent/libmodule.so", "module not found: /nonexistent/libmodule.so"},
      {"/tmp", "is not a regular file"},
      {text_file, "is not a loadable shared library"},
      {truncated, "is not a loadable shared library: its symbol tables are damaged"},
      {NOT_A_MODULE_PATH, "it lacks the exports help, __runtime_signature, __curr_memory_usage, "
                          "__total_memory_usage, __max_memory_usage"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    auto loaded = Module::load(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(c.expected), std::string::npos) << loaded.error();
    EXPECT_EQ(loaded.error().find('\n'), std::string::npos);
  }
}

// Follows the bytes in use through one call: the hyperparameters are handed to the module, the
// report is held while the answer is read, and releasing it must bring the count back to the start
// less the text handed over.
TEST(ModuleLoader, ReadsTheGlobalsAndCopiesTheMessageBeforeReleasing) {
  auto &allocator = zun_host::CheckingAllocator::instance();
  auto loaded = Module::load(MOLTEN_KA_PATH);
  ASSERT_TRUE(loaded) << loaded.error();
  Module module = loaded.take();
  module.set_fuel(123456);
  EXPECT_EQ(module.globals().fuel_remaining, 123456);

  auto challenge = zun_challenges::knapsack::generate_instance({}, {10, 50});
  ASSERT_TRUE(challenge);
  const char text[] = "{\"a\": [1, 2]}";
  // The terminating zero is left out: the array has 14 bytes, the text 13.
  const uint64_t length = sizeof text - 1;
  // The block comes from the checking allocator because the module takes it over and releases it;
  // the test does not free it.
  zun_text hyperparameters{length, static_cast<uint8_t *>(allocator.allocate_for_handover(length)), length};
  std::memcpy(hyperparameters.ptr, text, length);
  // Read after the allocation, so the 13 bytes of the text are already counted in it.
  const auto before = module.globals();

  const zun_host::Answer answer = module.call_entry_point(challenge.value().abi(), nullptr, nullptr, &hyperparameters);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.message, "This algorithm is no longer compatible.");
  // Read while the report is still held: it is among the bytes in use.
  EXPECT_GT(answer.globals.curr_memory_usage, before.curr_memory_usage - static_cast<int64_t>(length));
  // The module may spend fuel or none before it gives up, but the count must not rise.
  EXPECT_LE(answer.globals.fuel_remaining, 123456);

  module.release_report();
  const auto after = module.globals();
  EXPECT_LT(after.curr_memory_usage, answer.globals.curr_memory_usage);
  // An exact match: more bytes would mean that something of the call is still held, fewer that too
  // much was released.
  EXPECT_EQ(after.curr_memory_usage, before.curr_memory_usage - static_cast<int64_t>(length));
  // The streamed part is evaluated only when the check fails, so front is not called on an empty
  // list.
  EXPECT_TRUE(allocator.faults().empty()) << allocator.faults().front();
}

TEST(ModuleLoader, SavedSolutionsReachTheCallback) {
  auto loaded = Module::load(PROBE_ANSWERS_PATH);
  ASSERT_TRUE(loaded) << loaded.error();
  Module module = loaded.take();
  auto challenge = zun_challenges::knapsack::generate_instance({}, {10, 50});
  ASSERT_TRUE(challenge);
  std::vector<std::vector<uint64_t>> saved;
  // A lambda without captures converts to the plain function pointer that the call takes, so the
  // list to fill travels through the context pointer.
  auto save = [](void *context, const zun_solution *solution) -> uint64_t {
    const auto &items = solution->selected_items;
    // The items are copied because the probe's solution is a local object that is gone once its
    // save returns.
    static_cast<std::vector<std::vector<uint64_t>> *>(context)->emplace_back(items.ptr, items.ptr + items.len);
    // Zero tells the probe that the solution was accepted; it would adopt another value as an
    // error report.
    return 0;
  };
  // Absence is marked in the first field, which sets it apart from a text that is present but
  // empty.
  const zun_text absent{ZUN_TEXT_ABSENT, nullptr, 0};
  const auto answer = module.call_entry_point(challenge.value().abi(), save, &saved, &absent);
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(saved, (std::vector<std::vector<uint64_t>>{{1, 2}}));
  module.release_report();
}

} // namespace
