// The module's own printf family, hidden and metered: the C library's would do
// unbounded work outside any metered code (a width of a million spaces, a
// string of a million bytes), so a module formats in its own code, and fuel
// follows the bytes formatted. Output to a stream goes through the C library's
// fwrite in pieces of a bounded size, under the stream's lock, so that one
// call's output is not interleaved with another thread's. The conversions are
// C's, as the C library prints them in the "C" locale.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Where formatted bytes go: a buffer of `capacity` (the last byte kept for
// the terminator), or a stream in pieces.
class Sink {
public:
  Sink(char *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  explicit Sink(FILE *stream) : stream_(stream) {}

  void put(char c) {
    if (stream_ != nullptr) {
      piece_[used_++] = c;
      if (used_ == sizeof piece_)
        flush();
    } else if (count_ + 1 < capacity_) {
      buffer_[count_] = c;
    }
    ++count_;
  }

  void put(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i)
      put(text[i]);
  }

  void pad(char c, size_t count) {
    for (size_t i = 0; i < count; ++i)
      put(c);
  }

  void flush() {
    if (stream_ != nullptr && used_ != 0) {
      if (fwrite_unlocked(piece_, 1, used_, stream_) != used_)
        failed_ = true;
      used_ = 0;
    }
  }

  // The terminator, the count that C gives back (or -1).
  int finish() {
    if (stream_ != nullptr)
      flush();
    else if (capacity_ != 0)
      buffer_[count_ < capacity_ ? count_ : capacity_ - 1] = '\0';
    // (errno is the C library's, which a module cannot reach.)
    if (failed_ || count_ > static_cast<size_t>(INT_MAX))
      return -1;
    return static_cast<int>(count_);
  }

  size_t count() const { return count_; }
  void fail() { failed_ = true; }

private:
  char *buffer_ = nullptr;
  size_t capacity_ = 0;
  FILE *stream_ = nullptr;
  char piece_[256];
  size_t used_ = 0;
  size_t count_ = 0;
  bool failed_ = false;
};

// How one conversion is to be written: its flags, width, precision and length.
struct Directive {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  size_t width = 0;
  int precision = -1; // none
  char length = 0;    // 'H' hh, 'h', 'l', 'L' ll or long double, 'j', 'z', 't'
};

// Sign or prefix, zeros, then the digits, padded to the width as the flags say.
void emit_padded(Sink &out, const Directive &directive, const char *prefix, size_t prefix_length, size_t zeros,
                 const char *body, size_t body_length, bool zero_pad) {
  const size_t length = prefix_length + zeros + body_length;
  const size_t fill = directive.width > length ? directive.width - length : 0;
  if (!directive.left && !zero_pad)
    out.pad(' ', fill);
  out.put(prefix, prefix_length);
  if (zero_pad && !directive.left)
    out.pad('0', fill);
  out.pad('0', zeros);
  out.put(body, body_length);
  if (directive.left)
    out.pad(' ', fill);
}

void format_integer(Sink &out, const Directive &directive, char conversion, uint64_t magnitude, bool negative) {
  const unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16 : 10;
  const char *digits = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char text[24];
  size_t length = 0;
  for (uint64_t v = magnitude; v != 0; v /= base)
    text[sizeof text - ++length] = digits[v % base];
  const char *body = text + sizeof text - length;
  char prefix[2];
  size_t prefix_length = 0;
  const bool is_signed = conversion == 'd' || conversion == 'i';
  if (is_signed && negative)
    prefix[prefix_length++] = '-';
  else if (is_signed && directive.plus)
    prefix[prefix_length++] = '+';
  else if (is_signed && directive.space)
    prefix[prefix_length++] = ' ';
  if (conversion == 'p' || ((conversion == 'x' || conversion == 'X') && directive.alternate && magnitude != 0)) {
    prefix[prefix_length++] = '0';
    prefix[prefix_length++] = conversion == 'X' ? 'X' : 'x';
  }
  // A precision is the least number of digits; 0 with a zero prints none.
  size_t wanted = directive.precision < 0 ? 1 : static_cast<size_t>(directive.precision);
  if (conversion == 'o' && directive.alternate && wanted <= length)
    wanted = length + 1; // the leading zero
  const size_t zeros = wanted > length ? wanted - length : 0;
  emit_padded(out, directive, prefix, prefix_length, zeros, body, length, directive.zero && directive.precision < 0);
}

void format_string(Sink &out, const Directive &directive, const char *text) {
  if (text == nullptr)
    text = directive.precision < 0 || directive.precision >= 6 ? "(null)" : "";
  size_t length = 0;
  // Never past the precision: the text need not be terminated there.
  while ((directive.precision < 0 || length < static_cast<size_t>(directive.precision)) && text[length] != '\0')
    ++length;
  emit_padded(out, directive, "", 0, 0, text, length, false);
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The digits of `value` (not negative) as C's conversion prints them, into
// [first, last); the end written, or null where there is no room.
char *float_digits(char *first, char *last, double value, char conversion, int precision, bool alternate) {
  const char lower = static_cast<char>(conversion | 0x20);
  std::to_chars_result done{};
  if (lower == 'a') {
    done = precision < 0 ? std::to_chars(first, last, value, std::chars_format::hex)
                         : std::to_chars(first, last, value, std::chars_format::hex, precision);
  } else {
    if (precision < 0)
      precision = 6;
    if (lower == 'f') {
      done = std::to_chars(first, last, value, std::chars_format::fixed, precision);
    } else if (lower == 'e') {
      done = std::to_chars(first, last, value, std::chars_format::scientific, precision);
    } else if (!alternate) {
      done = std::to_chars(first, last, value, std::chars_format::general, precision);
    } else {
      // %#g keeps its trailing zeros: %e or %f at the precision C's rule picks.
      const int significant = precision == 0 ? 1 : precision;
      char probe[32];
      auto scientific = std::to_chars(probe, probe + sizeof probe, value, std::chars_format::scientific,
                                      significant - 1 < 17 ? significant - 1 : 17);
      int exponent = 0;
      for (char *p = probe; p < scientific.ptr; ++p)
        if (*p == 'e') {
          std::from_chars(p + (p[1] == '+' ? 2 : 1), scientific.ptr, exponent);
          break;
        }
      done = significant > exponent && exponent >= -4
                 ? std::to_chars(first, last, value, std::chars_format::fixed, significant - 1 - exponent)
                 : std::to_chars(first, last, value, std::chars_format::scientific, significant - 1);
    }
  }
  if (done.ec != std::errc())
    return nullptr;
  char *end = done.ptr;
  // '#': always a decimal point.
  if (alternate) {
    bool has_point = false;
    char *exponent_at = end;
    for (char *p = first; p < end; ++p) {
      has_point |= *p == '.';
      if (*p == 'e' || *p == 'p')
        exponent_at = p;
    }
    if (!has_point) {
      if (end == last)
        return nullptr;
      for (char *p = end; p > exponent_at; --p)
        *p = p[-1];
      *exponent_at = '.';
      ++end;
    }
  }
  if (conversion != lower)
    for (char *p = first; p < end; ++p)
      *p = upper(*p);
  return end;
}

void format_float(Sink &out, const Directive &directive, char conversion, double value) {
  const bool negative = std::signbit(value);
  const double magnitude = negative ? -value : value;
  char prefix[3];
  size_t prefix_length = 0;
  if (negative)
    prefix[prefix_length++] = '-';
  else if (directive.plus)
    prefix[prefix_length++] = '+';
  else if (directive.space)
    prefix[prefix_length++] = ' ';
  const bool upper_case = conversion >= 'A' && conversion <= 'Z';
  if (!std::isfinite(value)) {
    const char *word = std::isnan(value) ? (upper_case ? "NAN" : "nan") : (upper_case ? "INF" : "inf");
    emit_padded(out, directive, prefix, prefix_length, 0, word, 3, false);
    return;
  }
  if ((conversion | 0x20) == 'a') {
    prefix[prefix_length++] = '0';
    prefix[prefix_length++] = upper_case ? 'X' : 'x';
  }
  // Enough for any double at a precision up to a few hundred; more from the
  // module's heap.
  char local[512];
  char *first = local;
  size_t size = sizeof local;
  const size_t needed = static_cast<size_t>(directive.precision < 0 ? 0 : directive.precision) + 340;
  char *owned = nullptr;
  if (needed > size) {
    owned = static_cast<char *>(std::malloc(needed));
    if (owned == nullptr) {
      out.fail();
      return;
    }
    first = owned;
    size = needed;
  }
  char *end = float_digits(first, first + size, magnitude, conversion, directive.precision, directive.alternate);
  if (end == nullptr)
    out.fail();
  else
    emit_padded(out, directive, prefix, prefix_length, 0, first, static_cast<size_t>(end - first), directive.zero);
  std::free(owned);
}

int64_t signed_argument(va_list *args, char length) {
  switch (length) {
  case 'H':
    return static_cast<signed char>(va_arg(*args, int));
  case 'h':
    return static_cast<short>(va_arg(*args, int));
  case 'l':
    return va_arg(*args, long);
  case 'L':
    return va_arg(*args, long long);
  case 'j':
    return va_arg(*args, intmax_t);
  case 'z':
  case 't':
    return va_arg(*args, ptrdiff_t);
  default:
    return va_arg(*args, int);
  }
}

uint64_t unsigned_argument(va_list *args, char length) {
  switch (length) {
  case 'H':
    return static_cast<unsigned char>(va_arg(*args, unsigned));
  case 'h':
    return static_cast<unsigned short>(va_arg(*args, unsigned));
  case 'l':
    return va_arg(*args, unsigned long);
  case 'L':
    return va_arg(*args, unsigned long long);
  case 'j':
    return va_arg(*args, uintmax_t);
  case 'z':
  case 't':
    return va_arg(*args, size_t);
  default:
    return va_arg(*args, unsigned);
  }
}

void store_count(va_list *args, char length, size_t count) {
  switch (length) {
  case 'H':
    *va_arg(*args, signed char *) = static_cast<signed char>(count);
    break;
  case 'h':
    *va_arg(*args, short *) = static_cast<short>(count);
    break;
  case 'l':
  case 'L':
  case 'j':
  case 'z':
  case 't':
    *va_arg(*args, long *) = static_cast<long>(count);
    break;
  default:
    *va_arg(*args, int *) = static_cast<int>(count);
  }
}

size_t read_number(const char *&at) {
  size_t value = 0;
  while (*at >= '0' && *at <= '9') {
    const size_t digit = static_cast<size_t>(*at++ - '0');
    value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
  }
  return value;
}

// The flags, width, precision and length of a conversion, read from `at`
// (just past its '%') up to its conversion letter. (Inlined, as it was
// written in place: the module's formatting costs what it cost.)
[[gnu::always_inline]] inline Directive read_directive(const char *&at, va_list *args) {
  Directive directive;
  for (;; ++at) {
    if (*at == '-')
      directive.left = true;
    else if (*at == '+')
      directive.plus = true;
    else if (*at == ' ')
      directive.space = true;
    else if (*at == '#')
      directive.alternate = true;
    else if (*at == '0')
      directive.zero = true;
    else
      break;
  }
  if (*at == '*') {
    ++at;
    const int width = va_arg(*args, int);
    directive.left |= width < 0;
    directive.width = width < 0 ? 0 - static_cast<size_t>(width) : static_cast<size_t>(width);
  } else {
    directive.width = read_number(at);
  }
  if (*at == '.') {
    ++at;
    if (*at == '*') {
      ++at;
      const int precision = va_arg(*args, int);
      directive.precision = precision < 0 ? -1 : precision;
    } else {
      const size_t precision = read_number(at);
      directive.precision = precision > INT_MAX ? INT_MAX : static_cast<int>(precision);
    }
  }
  switch (*at) {
  case 'h':
    directive.length = at[1] == 'h' ? (++at, 'H') : 'h';
    ++at;
    break;
  case 'l':
    directive.length = at[1] == 'l' ? (++at, 'L') : 'l';
    ++at;
    break;
  case 'q':
  case 'L':
    directive.length = 'L';
    ++at;
    break;
  case 'j':
  case 'z':
  case 't':
    directive.length = *at++;
    break;
  default:
    break;
  }
  return directive;
}

// One conversion, with its argument taken from `args`.
[[gnu::always_inline]] inline void convert(Sink &out, const Directive &directive, char conversion, va_list *args) {
  switch (conversion) {
  case 'd':
  case 'i': {
    const int64_t value = signed_argument(args, directive.length);
    format_integer(out, directive, conversion,
                   value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), value < 0);
    break;
  }
  case 'u':
  case 'o':
  case 'x':
  case 'X':
    format_integer(out, directive, conversion, unsigned_argument(args, directive.length), false);
    break;
  case 'p': {
    const void *pointer = va_arg(*args, void *);
    if (pointer == nullptr) {
      Directive plain = directive;
      plain.precision = -1;
      format_string(out, plain, "(nil)");
    } else {
      format_integer(out, directive, 'p', reinterpret_cast<uintptr_t>(pointer), false);
    }
    break;
  }
  case 'c': {
    const char c = static_cast<char>(va_arg(*args, int));
    emit_padded(out, directive, "", 0, 0, &c, 1, false);
    break;
  }
  case 's':
    format_string(out, directive, va_arg(*args, const char *));
    break;
  case 'f':
  case 'F':
  case 'e':
  case 'E':
  case 'g':
  case 'G':
  case 'a':
  case 'A': {
    const double value =
        directive.length == 'L' ? static_cast<double>(va_arg(*args, long double)) : va_arg(*args, double);
    format_float(out, directive, conversion, value);
    break;
  }
  case 'n':
    store_count(args, directive.length, out.count());
    break;
  case '%':
    out.put('%');
    break;
  default:
    // Not a conversion: printed as written, as the C library does.
    out.put('%');
    out.put(conversion);
    break;
  }
}

int format(Sink &out, const char *text, va_list arguments) {
  // Its own copy, read through a pointer by the helpers (a va_list parameter
  // is an array turned pointer).
  va_list args;
  va_copy(args, arguments);
  for (const char *at = text; *at != '\0';) {
    if (*at != '%') {
      out.put(*at++);
      continue;
    }
    ++at;
    const Directive directive = read_directive(at, &args);
    const char conversion = *at;
    if (conversion == '\0')
      break;
    ++at;
    convert(out, directive, conversion, &args);
  }
  va_end(args);
  return out.finish();
}

int format_to_stream(FILE *stream, const char *text, va_list args) {
  Sink out(stream);
  flockfile(stream);
  const int count = format(out, text, args);
  funlockfile(stream);
  return count;
}

} // namespace

extern "C" {

[[gnu::visibility("hidden")]] int vsnprintf(char *buffer, size_t size, const char *text, va_list args) {
  Sink out(buffer, size);
  return format(out, text, args);
}

[[gnu::visibility("hidden")]] int snprintf(char *buffer, size_t size, const char *text, ...) {
  va_list args;
  va_start(args, text);
  const int count = vsnprintf(buffer, size, text, args);
  va_end(args);
  return count;
}

[[gnu::visibility("hidden")]] int vsprintf(char *buffer, const char *text, va_list args) {
  return vsnprintf(buffer, SIZE_MAX, text, args);
}

[[gnu::visibility("hidden")]] int sprintf(char *buffer, const char *text, ...) {
  va_list args;
  va_start(args, text);
  const int count = vsnprintf(buffer, SIZE_MAX, text, args);
  va_end(args);
  return count;
}

[[gnu::visibility("hidden")]] int vfprintf(FILE *stream, const char *text, va_list args) {
  return format_to_stream(stream, text, args);
}

[[gnu::visibility("hidden")]] int fprintf(FILE *stream, const char *text, ...) {
  va_list args;
  va_start(args, text);
  const int count = format_to_stream(stream, text, args);
  va_end(args);
  return count;
}

[[gnu::visibility("hidden")]] int printf(const char *text, ...) {
  va_list args;
  va_start(args, text);
  const int count = format_to_stream(stdout, text, args);
  va_end(args);
  return count;
}

} // extern "C"
