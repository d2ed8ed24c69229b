// The module's printf family prints what the C library's prints, for the
// conversions and flags that C defines, and counts and truncates alike.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

extern "C" {
// Declared by hand; format_under_test.cpp compiles the definitions under these names. C linkage
// carries no parameter types, so a changed signature would still link and must be changed here
// too.
int zun_snprintf(char *buffer, size_t size, const char *text, ...);
int zun_fprintf(FILE *stream, const char *text, ...);
}

namespace {

// Both results of one format, with the arguments given to each.
#define EXPECT_FORMATS_ALIKE(...)                                                                                      \
  do {                                                                                                                 \
    char ours[2048], theirs[2048];                                                                                     \
    const int our_count = zun_snprintf(ours, sizeof ours, __VA_ARGS__);                                                \
    const int their_count = std::snprintf(theirs, sizeof theirs, __VA_ARGS__);                                         \
    EXPECT_EQ(std::string(ours), std::string(theirs)) << #__VA_ARGS__;                                                 \
    EXPECT_EQ(our_count, their_count) << #__VA_ARGS__;                                                                 \
  } while (false)

TEST(FormatFunctions, IntegersWithEveryFlagWidthPrecisionAndLength) {
  EXPECT_FORMATS_ALIKE("[%d|%i|%d|%d]", 0, -5, INT_MIN, INT_MAX);
  EXPECT_FORMATS_ALIKE("[%5d|%-5d|%05d|%+d|% d|%+05d|%-+6d]", 42, 42, -42, 7, 7, -3, 9);
  // A zero with precision 0 has no digits, so %.0d prints nothing and %5.0d five spaces. A
  // precision cancels the 0 flag: %08.3d of -12 is four spaces and -012.
  EXPECT_FORMATS_ALIKE("[%.3d|%.0d|%5.0d|%08.3d|%.0u]", 7, 0, 0, -12, 0u);
  // The # flag adds no 0x to a zero, and for octal only ensures one leading zero: %#.3o of 8 is
  // 010, where the precision has already supplied it.
  EXPECT_FORMATS_ALIKE("[%x|%X|%#x|%#X|%#x|%o|%#o|%#o|%#.3o]", 255u, 255u, 255u, 255u, 0u, 8u, 8u, 0u, 8u);
  EXPECT_FORMATS_ALIKE("[%lu|%ld|%lld|%llu|%zu|%jd|%td]", ULONG_MAX, LONG_MIN, LLONG_MIN, ULLONG_MAX, size_t{12},
                       intmax_t{-9}, ptrdiff_t{-4});
  // The arguments arrive as int and are narrowed when printed: 300 becomes 44 for hh, 70000
  // becomes 4464 for h.
  EXPECT_FORMATS_ALIKE("[%hhd|%hhu|%hd|%hu]", 300, 300, 70000, 70000);
  // A negative width argument means left-justify, so -6 with 3 prints the 3 and five spaces.
  EXPECT_FORMATS_ALIKE("[%*d|%-*d|%*d|%.*d]", 6, 1, 6, 2, -6, 3, 4, 5);
}

TEST(FormatFunctions, CharactersStringsPointersAndPercent) {
  EXPECT_FORMATS_ALIKE("[%c|%5c|%-3c|%%|%5%]", 'a', 'b', 'c');
  EXPECT_FORMATS_ALIKE("[%s|%.2s|%10s|%-10s|%.0s|%10.3s]", "text", "text", "text", "text", "text", "text");
  EXPECT_FORMATS_ALIKE("[%s|%.3s|%10s]", static_cast<const char *>(nullptr), static_cast<const char *>(nullptr),
                       static_cast<const char *>(nullptr));
  int local = 0;
  EXPECT_FORMATS_ALIKE("[%p|%p|%20p|%-20p]", static_cast<void *>(&local), static_cast<void *>(nullptr),
                       static_cast<void *>(&local), static_cast<void *>(nullptr));
  // Not terminated within its precision: read no further.
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_FORMATS_ALIKE("[%.3s]", unterminated);
}

TEST(FormatFunctions, FloatingPointInEveryConversion) {
  for (double value :
       {0.0, -0.0, 1.0, 2.5, 3.14159265358979, -1e-5, 1e-300, 123456789.0, 1e20, DBL_MAX, DBL_MIN, 0.0001, 99999.5}) {
    // DBL_MAX has 309 digits before the point, so its line runs to 2827 characters, past the
    // macro's 2048-byte buffers; its text is compared up to the cut and its full length by the
    // counts.
    EXPECT_FORMATS_ALIKE("[%f|%.0f|%.3f|%10.2f|%-10.1f|%+f|% f|%010.2f|%#.0f]", value, value, value, value, value,
                         value, value, value, value);
    EXPECT_FORMATS_ALIKE("[%e|%.0e|%.3E|%12.4e|%#.0e]", value, value, value, value, value);
    EXPECT_FORMATS_ALIKE("[%g|%.0g|%.3G|%10g|%#g|%#.3g|%.10g]", value, value, value, value, value, value, value);
    EXPECT_FORMATS_ALIKE("[%a|%A|%.2a|%.0a|%20a]", value, value, value, value, value);
  }
  // The 0 flag does not apply to infinities and NaNs: %08f of INFINITY is padded with five spaces.
  for (double value : {INFINITY, -INFINITY, NAN, -NAN})
    EXPECT_FORMATS_ALIKE("[%f|%F|%e|%G|%a|%8.2f|%-8f|%+f|%08f]", value, value, value, value, value, value, value, value,
                         value);
  EXPECT_FORMATS_ALIKE("[%Lf|%.3Le]", 2.5L, 1e10L);
  EXPECT_FORMATS_ALIKE("[%.*f|%*.*e]", 4, 1.5, 12, 2, 1.5);
  // Decimals far beyond a double's 17 significant digits come from its exact binary value, so
  // padding with zeros would differ.
  EXPECT_FORMATS_ALIKE("[%.600f]", 1e-300);
}

TEST(FormatFunctions, CountsWhatItWouldWriteAndTruncatesWithATerminator) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(zun_snprintf(buffer, sizeof buffer, "%s", "hello"), 5);
  EXPECT_EQ(std::string(buffer), "hel");
  EXPECT_EQ(zun_snprintf(nullptr, 0, "%d-%s", 123, "abc"), 7);
  int written = -1;
  long long_written = -1;
  // %n gives the count of characters produced so far, whether or not they fit: the buffer keeps
  // only abc, yet %ln gives 4.
  EXPECT_EQ(zun_snprintf(buffer, sizeof buffer, "ab%ncd%ln", &written, &long_written), 4);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(long_written, 4);
}

TEST(FormatFunctions, StreamsGetTheWholeOutputInPieces) {
  FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string wide(5000, 'w');
  EXPECT_EQ(zun_fprintf(file, "%s|%d|%8000d", wide.c_str(), 42, 7), 5000 + 4 + 8000);
  // Also flushes what is still buffered, which a stream needs between writing and reading.
  std::rewind(file);
  // Larger than the 13004 characters expected, so surplus output would show in the comparison.
  std::string back(14000, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), file));
  std::fclose(file);
  EXPECT_EQ(back, wide + "|42|" + std::string(7999, ' ') + "7");
}

} // namespace
