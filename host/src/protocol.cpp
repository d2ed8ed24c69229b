// The runner's request in bytes: a tag, the settings, then the instance's
// arrays as raw little-endian words. The decoder trusts no count it reads.
#include "zun_host/protocol.hpp"

#include <cstring>

namespace zun_host::protocol {
namespace {

constexpr std::string_view kMagic = "zun-run2";

class Writer {
public:
  void u64(uint64_t value) { raw(&value, sizeof value); }
  void text(std::string_view value) {
    u64(value.size());
    out_.append(value);
  }
  void raw(const void *bytes, uint64_t size) { out_.append(static_cast<const char *>(bytes), size); }
  std::string take() { return std::move(out_); }

private:
  std::string out_;
};

class Reader {
public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u64(uint64_t &value) { return raw(&value, sizeof value); }
  bool text(std::string &value) {
    uint64_t size = 0;
    if (!u64(size) || size > bytes_.size())
      return false;
    value.assign(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return true;
  }
  bool raw(void *out, uint64_t size) {
    if (size > bytes_.size())
      return false;
    std::memcpy(out, bytes_.data(), size);
    bytes_.remove_prefix(size);
    return true;
  }
  template <class T> bool array(zun::Vec<T> &vec) {
    uint64_t count = 0;
    if (!u64(count) || count > bytes_.size() / sizeof(T) || !vec.try_resize_exact(count))
      return false;
    return raw(vec.data(), count * sizeof(T));
  }
  bool empty() const { return bytes_.empty(); }

private:
  std::string_view bytes_;
};

} // namespace

std::string encode_request(const Request &request, const zun_challenges::knapsack::Challenge *challenge) {
  Writer out;
  out.raw(kMagic.data(), kMagic.size());
  out.u64(static_cast<uint64_t>(request.command));
  out.text(request.module_path);
  out.u64(request.fuel.has_value());
  out.u64(static_cast<uint64_t>(request.fuel.value_or(0)));
  out.u64(request.memory_limit);
  out.u64(request.hyperparameters.has_value());
  out.text(request.hyperparameters.value_or(""));
  out.u64(static_cast<uint64_t>(request.sandbox));
  out.u64(uint64_t{request.namespaces_passed} | uint64_t{request.user_namespace_passed} << 1);
  out.u64(request.timeout_seconds.has_value());
  const double timeout = request.timeout_seconds.value_or(0);
  out.raw(&timeout, sizeof timeout);
  out.u64(challenge != nullptr);
  if (challenge != nullptr) {
    out.raw(challenge->seed.data(), challenge->seed.size());
    out.u64(challenge->item_count);
    out.u64(challenge->weights.size());
    out.raw(challenge->weights.data(), challenge->weights.size() * sizeof(uint32_t));
    out.u64(challenge->values.size());
    out.raw(challenge->values.data(), challenge->values.size() * sizeof(uint32_t));
    out.u64(challenge->pair_values.size());
    for (const auto &row : challenge->pair_values) {
      out.u64(row.size());
      out.raw(row.data(), row.size() * sizeof(int32_t));
    }
    out.u64(challenge->max_weight);
  }
  return out.take();
}

Expected<void> decode_request(std::string_view bytes, Request &request,
                              zun_challenges::knapsack::Challenge &challenge) {
  const Error malformed{"the request from zun is malformed (the runner is started by zun, not by hand)"};
  if (bytes.substr(0, kMagic.size()) != kMagic)
    return malformed;
  Reader in(bytes.substr(kMagic.size()));
  uint64_t command = 0, has_fuel = 0, fuel = 0, has_text = 0, has_challenge = 0;
  uint64_t sandbox = 0, passed = 0, has_timeout = 0;
  double timeout = 0;
  std::string text;
  if (!in.u64(command) || !in.text(request.module_path) || !in.u64(has_fuel) || !in.u64(fuel) ||
      !in.u64(request.memory_limit) || !in.u64(has_text) || !in.text(text) || !in.u64(sandbox) ||
      !in.u64(passed) || !in.u64(has_timeout) || !in.raw(&timeout, sizeof timeout) || !in.u64(has_challenge))
    return malformed;
  if (command < 1 || command > 3 || sandbox > static_cast<uint64_t>(zun_sandbox::Mode::filter_and_namespaces) ||
      passed > 3)
    return malformed;
  request.sandbox = static_cast<zun_sandbox::Mode>(sandbox);
  request.namespaces_passed = (passed & 1) != 0;
  request.user_namespace_passed = (passed & 2) != 0;
  if (has_timeout != 0)
    request.timeout_seconds = timeout;
  request.command = static_cast<Command>(command);
  if (has_fuel != 0)
    request.fuel = static_cast<int64_t>(fuel);
  if (has_text != 0)
    request.hyperparameters = std::move(text);
  if (has_challenge != 0) {
    uint64_t rows = 0, max_weight = 0;
    if (!in.raw(challenge.seed.data(), challenge.seed.size()) || !in.u64(challenge.item_count) ||
        !in.array(challenge.weights) || !in.array(challenge.values) || !in.u64(rows) ||
        rows > bytes.size() / sizeof(uint64_t) || !challenge.pair_values.try_resize_exact(rows))
      return malformed;
    for (auto &row : challenge.pair_values)
      if (!in.array(row))
        return malformed;
    if (!in.u64(max_weight) || max_weight > UINT32_MAX)
      return malformed;
    challenge.max_weight = static_cast<uint32_t>(max_weight);
  }
  if (!in.empty())
    return malformed;
  return {};
}

} // namespace zun_host::protocol
