// libFuzzer target for the hyperparameters reader, on the checking allocator:
// any bytes must give an object or an error, keys strictly ascending, and
// leave nothing allocated and no release of the wrong size.
//   json_reader_fuzz -max_total_time=60 CORPUS_DIR foundation/fuzz/json_corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "zun_foundation/json.hpp"
#include "zun_host/checking_allocator.hpp"

namespace {

[[noreturn]] void fault(const char *what) {
  std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
  std::abort();
}

// Depth is bounded by the reader, so this recursion is too.
void check_sorted(const zun::json::Value &value) {
  if (const auto *array = value.as_array()) {
    for (const auto &item : *array)
      check_sorted(item);
  } else if (const auto *object = value.as_object()) {
    const zun::json::Member *previous = nullptr;
    for (const auto &member : *object) {
      if (previous != nullptr && !(previous->key() < member.key()))
        fault("object keys not strictly ascending");
      if (object->find(member.key()) != &member.value())
        fault("find misses a member");
      check_sorted(member.value());
      previous = &member;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto &heap = zun_host::CheckingAllocator::instance();
  heap.reset();
  {
    auto parsed = zun::json::parse_object(std::string_view(reinterpret_cast<const char *>(data), size));
    if (auto *object = std::get_if<zun::json::Object>(&parsed)) {
      check_sorted(zun::json::Value::object(std::move(*object)));
    } else {
      const auto &error = *std::get_if<zun::json::ParseError>(&parsed);
      if (error.line == 0 || error.column == 0 || error.message.find(" at line ") == error.message.npos)
        fault("error without a position");
    }
  }
  if (!heap.faults().empty())
    fault(heap.faults().front().c_str());
  if (heap.stats().blocks_live != 0)
    fault("blocks left allocated");
  return 0;
}
