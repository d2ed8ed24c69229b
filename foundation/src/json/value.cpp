// JSON values as the algorithm reads them: the ordered object and the typed
// accessors that answer "absent" instead of converting loosely.
#include <algorithm>

#include "zun_foundation/json.hpp"

namespace zun::json {

const Value *Object::find(std::string_view key) const noexcept {
  const Member *found =
      std::lower_bound(begin(), end(), key, [](const Member &m, std::string_view k) { return m.key() < k; });
  return found != end() && found->key() == key ? &found->value() : nullptr;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool *b = std::get_if<1>(&storage_))
    return *b;
  return std::nullopt;
}

std::optional<int64_t> Value::as_int64() const noexcept {
  const Integer *i = std::get_if<2>(&storage_);
  if (i == nullptr || (!i->negative && i->bits > uint64_t{INT64_MAX}))
    return std::nullopt;
  return static_cast<int64_t>(i->bits);
}

std::optional<uint64_t> Value::as_uint64() const noexcept {
  const Integer *i = std::get_if<2>(&storage_);
  if (i == nullptr || i->negative)
    return std::nullopt;
  return i->bits;
}

std::optional<double> Value::as_double() const noexcept {
  if (const double *d = std::get_if<3>(&storage_))
    return *d;
  const Integer *i = std::get_if<2>(&storage_);
  if (i == nullptr)
    return std::nullopt;
  // Exact only when the magnitude fits in the 53-bit significand once its
  // trailing zero bits are dropped.
  const uint64_t magnitude = i->negative ? 0 - i->bits : i->bits;
  if (magnitude != 0 && (magnitude >> __builtin_ctzll(magnitude)) >= (uint64_t{1} << 53))
    return std::nullopt;
  return i->negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
}

std::optional<std::string_view> Value::as_string() const noexcept {
  if (const host_string *s = std::get_if<4>(&storage_))
    return std::string_view(*s);
  return std::nullopt;
}

} // namespace zun::json
