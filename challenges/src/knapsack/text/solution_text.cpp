// The Solution's text: base64 of a zlib stream of its serialisation
// (host-side). The reader never holds more than the stream's own item count
// or its actual data.
#include "knapsack/text/solution_text.hpp"

#include <string>

#include <zlib.h>

#include "knapsack/text/base64.hpp"
#include "knapsack/text/json_support.hpp"

namespace zun_challenges::knapsack {
namespace {

using text::decimal;
using text::fail;
using text::kind_of;

constexpr const char *kSolutionExpected = "expected a base64 encoded, compressed, binary serialised Solution";
// Nine bytes, so item i starts at byte 9 + 8i.
constexpr uint64_t kSolutionHeader = 1 + 8; // version byte, item count

zun::ErrorReport solution_fault(const std::string &fault) {
  return fail(std::string(kSolutionExpected) + ": " + fault);
}

// Goes from the last byte to the first, so byte 0 ends up lowest: 2C 01 followed by six zero bytes
// gives 300. The cast to uint8_t matters where char is signed, since a byte of 0x80 or more would
// otherwise sign-extend over the bits already gathered.
uint64_t load_le64(const char *bytes) {
  uint64_t word = 0;
  for (int k = 7; k >= 0; --k)
    word = word << 8 | static_cast<uint8_t>(bytes[k]);
  return word;
}

// The inverse of load_le64: appends the lowest byte first, independent of the host's byte order.
void store_le64(std::string &out, uint64_t word) {
  for (int k = 0; k < 8; ++k)
    out.push_back(static_cast<char>(word >> (8 * k)));
}

// The serialisation is at most 9 + 8n bytes for n items, and n is known after
// 9: inflation stops as soon as the output runs past that, so a small stream
// cannot make the reader hold more than its own claim or its actual data.
bool inflate_serialisation(std::string_view compressed, std::string &out, std::string &fault) {
  // zlib counts input in a 32-bit avail_in; a longer input would be cut short by the cast below.
  if (compressed.size() > UINT32_MAX) {
    fault = "it is too long";
    return false;
  }
  // Zeroed because inflateInit reads the allocator fields and next_in; null allocators select
  // zlib's defaults.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    fault = "the decompressor could not start";
    return false;
  }
  // Declared only after inflateInit succeeded, so inflateEnd runs on every return from here on.
  struct End {
    z_stream *stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  constexpr size_t kChunk = 1 << 16;
  // UINT64_MAX means the count is not known yet. A computed limit is at most 2^64 - 7, so the two
  // cannot be confused.
  uint64_t limit = UINT64_MAX;
  for (;;) {
    const size_t before = out.size();
    // Each pass adds one 64 KiB chunk and then trims it to what inflate wrote, so out.size() is
    // the true length and overshoots the limit by less than a chunk.
    out.resize(before + kChunk);
    stream.next_out = reinterpret_cast<Bytef *>(out.data() + before);
    stream.avail_out = kChunk;
    const int status = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + kChunk - stream.avail_out);
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR) {
      fault = std::string("the compressed data is corrupt (") + (stream.msg != nullptr ? stream.msg : "zlib") + ")";
      return false;
    }
    if (status == Z_MEM_ERROR) {
      fault = "memory for decompressing it cannot be had";
      return false;
    }
    if (limit == UINT64_MAX && out.size() >= kSolutionHeader) {
      const uint64_t count = load_le64(out.data() + 1);
      // Keeps 9 + 8 * count from wrapping to a small number; solution_from_text relies on this
      // when it repeats the sum.
      if (count > (UINT64_MAX - kSolutionHeader) / 8) {
        fault = "its item count, " + decimal(count) + ", is impossibly large";
        return false;
      }
      limit = kSolutionHeader + 8 * count;
    }
    // Tested before the end of the stream, because the last chunk may itself hold the excess. A
    // count of 3 allows 33 bytes.
    if (out.size() > limit) {
      fault = "it holds more data than its item count says";
      return false;
    }
    // Must come before the truncation test: a complete stream usually also ends with no input left
    // and output space to spare.
    if (status == Z_STREAM_END)
      break;
    // Spare output space with no input left means inflate wants bytes that do not exist. If the
    // chunk was filled exactly, output may still be pending, so the loop goes round again.
    if (status == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0)) {
      fault = "the compressed data ends early (truncated)";
      return false;
    }
  }
  if (stream.avail_in != 0) {
    fault = "bytes follow the end of the compressed data";
    return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

zun::Result<Solution> solution_from_text(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  std::string compressed, fault;
  if (!text::base64_decode(text, compressed, fault))
    return solution_fault("the base64 text is malformed: " + fault);
  std::string bytes;
  if (!inflate_serialisation(compressed, bytes, fault))
    return solution_fault(fault);
  if (bytes.empty())
    return solution_fault("the serialisation is empty");
  // Tested ahead of the length, so a short serialisation of an unknown version is reported by its
  // version.
  if (static_cast<uint8_t>(bytes[0]) != kSolutionFormatVersion)
    return solution_fault("its format version is " + decimal(static_cast<uint8_t>(bytes[0])) +
                          ", and this build reads version " + decimal(kSolutionFormatVersion));
  if (bytes.size() < kSolutionHeader)
    return solution_fault("the serialisation ends inside its item count");
  const uint64_t count = load_le64(bytes.data() + 1);
  const uint64_t present = (bytes.size() - kSolutionHeader) / 8;
  // The inflater bounds the size only from above; this also catches too little data. With a count
  // of 3 and 30 bytes, 21 bytes follow the header: 2 items and a fraction.
  if (bytes.size() != kSolutionHeader + 8 * count)
    return solution_fault("its item count says " + decimal(count) + " items, but the data holds " + decimal(present) +
                          (bytes.size() - kSolutionHeader == 8 * present ? "" : " and a fraction"));
  Solution solution;
  // Allocated only once the count has matched bytes actually present.
  if (!solution.selected_items.try_resize_exact(count))
    return solution_fault("memory for " + decimal(count) + " items cannot be had");
  for (uint64_t i = 0; i < count; ++i)
    solution.selected_items[i] = load_le64(bytes.data() + kSolutionHeader + 8 * i);
  return solution;
}

zun::Result<Solution> solution_from_json(const nlohmann::json &value) {
  // Checked first because get_ref throws when the value is not a string.
  if (!value.is_string())
    return fail(std::string(kSolutionExpected) + ", found " + kind_of(value));
  return solution_from_text(value.get_ref<const std::string &>());
}

zun::Result<std::string> solution_to_text(const Solution &solution) {
  const auto &items = solution.selected_items;
  std::string bytes;
  bytes.reserve(kSolutionHeader + 8 * items.size());
  bytes.push_back(static_cast<char>(kSolutionFormatVersion));
  store_le64(bytes, items.size());
  for (uint64_t item : items)
    store_le64(bytes, item);
  // uLong has 32 bits on some platforms, so this bound keeps the casts below exact.
  if (bytes.size() > UINT32_MAX)
    return fail("a Solution of " + decimal(items.size()) + " items is too large for its text form");
  // Passed in as the buffer's capacity; compress2 overwrites it with the length actually used.
  uLongf compressed_size = compressBound(static_cast<uLong>(bytes.size()));
  std::string compressed(compressed_size, '\0');
  const int status =
      compress2(reinterpret_cast<Bytef *>(compressed.data()), &compressed_size,
                reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION);
  if (status != Z_OK)
    return fail("compressing the Solution failed (zlib status " + std::to_string(status) + ")");
  // Without this trim, the unused zero bytes would follow the stream and the reader would refuse
  // the text.
  compressed.resize(compressed_size);
  return text::base64_encode(compressed);
}

} // namespace zun_challenges::knapsack
