// The strict JSON reader for the hyperparameters text: one object at the top,
// read into ordered maps (keys ascending by bytes, the last duplicate wins) in
// host memory. Faults come back as values, never as exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "zun_memory/host_allocator.hpp"

namespace zun::json {

class Value;
class Member;
using Array = host_vector<Value>;

// Keys ascending by their bytes (a shorter key before a longer one it begins),
// each key once.
class Object {
public:
  // Defined after Member, which must be complete for them.
  Object() noexcept;
  Object(Object &&) noexcept;
  Object &operator=(Object &&) noexcept;
  ~Object();

  uint64_t size() const noexcept;
  bool empty() const noexcept;
  const Member *begin() const noexcept;
  const Member *end() const noexcept;

  const Value *find(std::string_view key) const noexcept;

private:
  friend class ObjectBuilder; // the reader's, which sorts the members once
  explicit Object(host_vector<Member> sorted) noexcept;

  host_vector<Member> members_;
};

enum class Kind : uint8_t { null, boolean, integer, floating, string, array, object };

// Integers keep their 64-bit value: anything in [-2^63, 2^64 - 1]; the reader
// rejects integers beyond it rather than rounding them to a double.
struct Integer {
  uint64_t bits; // two's complement when negative
  bool negative;
};

// The typed accessors answer "absent" on the wrong kind or when the value does
// not fit exactly, so that an ill-typed hyperparameter can be reported plainly.
class Value {
public:
  Value() noexcept = default;
  Value(Value &&) noexcept = default;
  Value &operator=(Value &&) noexcept = default;
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;

  static Value boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value integer(Integer i) { return Value(Storage(std::in_place_index<2>, i)); }
  static Value floating(double d) { return Value(Storage(std::in_place_index<3>, d)); }
  static Value string(host_string s) { return Value(Storage(std::in_place_index<4>, std::move(s))); }
  static Value array(Array a) { return Value(Storage(std::in_place_index<5>, std::move(a))); }
  static Value object(Object o) { return Value(Storage(std::in_place_index<6>, std::move(o))); }

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_integer() const noexcept { return kind() == Kind::integer; }
  bool is_floating() const noexcept { return kind() == Kind::floating; }
  bool is_number() const noexcept { return is_integer() || is_floating(); }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  std::optional<bool> as_bool() const noexcept;
  std::optional<int64_t> as_int64() const noexcept;
  std::optional<uint64_t> as_uint64() const noexcept;
  // A floating value, or an integer that a double holds exactly.
  std::optional<double> as_double() const noexcept;
  std::optional<std::string_view> as_string() const noexcept;
  const Array *as_array() const noexcept { return std::get_if<5>(&storage_); }
  const Object *as_object() const noexcept { return std::get_if<6>(&storage_); }

private:
  friend struct InPlace; // the reader's, which builds each value where it stays

  // Alternatives in the order of Kind.
  using Storage = std::variant<std::monostate, bool, Integer, double, host_string, Array, Object>;
  explicit Value(Storage storage) noexcept : storage_(std::move(storage)) {}

  Storage storage_;
};

class Member {
public:
  Member(host_string key, Value value) noexcept : key_(std::move(key)), value_(std::move(value)) {}

  std::string_view key() const noexcept { return key_; }
  const Value &value() const noexcept { return value_; }

private:
  friend class ObjectBuilder;
  host_string key_;
  Value value_;
};

inline Object::Object() noexcept = default;
inline Object::Object(host_vector<Member> sorted) noexcept : members_(std::move(sorted)) {}
inline Object::Object(Object &&) noexcept = default;
inline Object &Object::operator=(Object &&) noexcept = default;
inline Object::~Object() = default;
inline uint64_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline const Member *Object::begin() const noexcept { return members_.data(); }
inline const Member *Object::end() const noexcept { return members_.data() + members_.size(); }

// `message` names the fault and ends with " at line L column C". Lines are
// 1-based and end at a line feed; columns are 1-based and count bytes, so a
// multi-byte character counts as its bytes. A fault at the end of the text is
// placed just after its last byte.
struct ParseError {
  host_string message;
  uint64_t line = 0;
  uint64_t column = 0;
};

// Strict RFC 8259, restricted to one object at the top: whitespace is only
// space, tab, line feed and carriage return; arrays and objects nest at most
// 127 levels, the top object being the first; nothing but whitespace may
// follow it. Strings: escapes must be well formed and a \u escape of a lone
// surrogate is rejected (it has no UTF-8 form, and mapping it to U+FFFD could
// merge distinct keys); other bytes are kept as they are, unchecked as UTF-8.
// Numbers: integers beyond 64 bits and floating values whose magnitude a
// double cannot hold (overflow, or underflow of a nonzero value to zero) are
// rejected, never rounded silently.
std::variant<Object, ParseError> parse_object(std::string_view text);

} // namespace zun::json
