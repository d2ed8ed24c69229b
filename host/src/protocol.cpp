// The runner's request in bytes (a tag, the length, the settings) and a loaded
// instance in shared memory. The decoders trust no count they read.
#include "zun_host/protocol.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zun_host::protocol {
namespace {

// (3: the files come with the request instead of with the process; 4: the
// runner ends on its own last word, event::ended.)
constexpr std::string_view kMagic = "zun-run4";
// 8 bytes of count, 8 of weight limit and 32 of seed. share_instance writes at these offsets and
// describe reads from them, so they change together.
constexpr uint64_t kInstanceHeaderBytes = 48; // item count, weight limit, seed

// Appends fields back to back, without padding or type marks, and numbers in the machine's own
// byte order. Only a Reader making the same calls in the same order can take them apart.
class Writer {
public:
  void u64(uint64_t value) { raw(&value, sizeof value); }
  // The length goes first, so "abc" takes 8 + 3 = 11 bytes and an empty text takes 8.
  void text(std::string_view value) {
    u64(value.size());
    out_.append(value);
  }
  void raw(const void *bytes, uint64_t size) { out_.append(static_cast<const char *>(bytes), size); }
  std::string take() { return std::move(out_); }

private:
  std::string out_;
};

// Consumes a view from the front and does not own the bytes, which must outlive it. A read that
// asks for more than is left returns false; a failed text() may already have consumed its length,
// so the caller must stop at the first failure.
class Reader {
public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u64(uint64_t &value) { return raw(&value, sizeof value); }
  bool text(std::string &value) {
    uint64_t size = 0;
    // The length is compared with what remains after it, before anything is copied or allocated.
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
  bool empty() const { return bytes_.empty(); }

private:
  std::string_view bytes_;
};

// The size of a shared instance of n items, false when it overflows (n*n not
// overflowing keeps n below 2^32, so the other terms cannot).
bool shared_instance_bytes(uint64_t n, uint64_t &total) {
  // For n = 3 the matrix is 9 * 4 = 36 bytes, the weights and values 2 * 3 * 4 = 24 and the header
  // 48, so the total is 108. For n = 2^32 the first product overflows and the answer is false.
  uint64_t matrix = 0;
  return !__builtin_mul_overflow(n, n, &matrix) && !__builtin_mul_overflow(matrix, sizeof(int32_t), &matrix) &&
         !__builtin_add_overflow(matrix, kInstanceHeaderBytes + 2 * n * sizeof(uint32_t), &total);
}

// Reads errno, so it has to be called before any clean-up such as close, which may change it.
Error system_error(const char *what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }

} // namespace

// The order of the calls is the format: decode_request reads the same fields in the same order, so
// a change here needs the same change there. An optional field is sent as a flag and a value even
// when absent, which keeps the sequence fixed. The fields are built first because their length
// goes in front of them.
std::string encode_request(const Request &request) {
  Writer body;
  body.u64(static_cast<uint64_t>(request.command));
  body.text(request.module_path);
  body.u64(request.fuel.has_value());
  body.u64(static_cast<uint64_t>(request.fuel.value_or(0)));
  body.u64(request.memory_limit);
  body.u64(request.hyperparameters.has_value());
  body.text(request.hyperparameters.value_or(""));
  body.u64(static_cast<uint64_t>(request.instance));
  body.raw(request.seed.data(), request.seed.size());
  body.u64(request.item_count);
  body.u64(request.nonzero_percent);
  body.u64(request.profile);
  body.u64(request.allowed_imports.size());
  for (const auto &name : request.allowed_imports)
    body.text(name);
  body.u64(static_cast<uint64_t>(request.sandbox));
  // One bit each: 1 for namespaces passed, 2 for the user namespace passed, 4 for namespaces that
  // follow. The first two together give 3; decode_request refuses 4 combined with either.
  body.u64(uint64_t{request.namespaces_passed} | uint64_t{request.user_namespace_passed} << 1 |
           uint64_t{request.namespaces_follow} << 2);
  body.u64(request.timeout_seconds.has_value());
  const double timeout = request.timeout_seconds.value_or(0);
  body.raw(&timeout, sizeof timeout);
  body.text(request.check_cache);
  body.text(request.module_sha256);
  const std::string fields = body.take();
  Writer out;
  out.raw(kMagic.data(), kMagic.size());
  out.u64(fields.size());
  out.raw(fields.data(), fields.size());
  return out.take();
}

// Gives the number of bytes that follow the header, or nothing when the header has the wrong size,
// another tag (such as "zun-run3") or a length above kRequestLimit. The limit is applied here,
// before a caller acts on the length.
std::optional<uint64_t> request_length(std::string_view header) {
  uint64_t length = 0;
  if (header.size() != kHeaderBytes || header.substr(0, kMagic.size()) != kMagic)
    return std::nullopt;
  std::memcpy(&length, header.data() + kMagic.size(), sizeof length);
  if (length > kRequestLimit)
    return std::nullopt;
  return length;
}

// The list follows from the request alone: the module's descriptor is in it for every request, the
// others only when their field is set. namespaces_follow adds none.
std::vector<int> request_descriptors(const Request &request) {
  std::vector<int> numbers = {kModuleFd};
  if (request.instance == InstanceSource::shared)
    numbers.push_back(kInstanceFd);
  if (request.profile)
    numbers.push_back(kProfileFd);
  if (request.user_namespace_passed)
    numbers.push_back(zun_sandbox::kUserNamespaceFd);
  if (request.namespaces_passed) {
    numbers.push_back(zun_sandbox::kMountNamespaceFd);
    numbers.push_back(zun_sandbox::kNetworkNamespaceFd);
  }
  return numbers;
}

// On failure `request` may be partly filled and must not be used. Optional fields are set when
// present but never cleared when absent, so the caller should pass a fresh Request.
Expected<void> decode_request(std::string_view bytes, Request &request) {
  const Error malformed{"the request from zun is malformed (the runner is started by zun, not by hand)"};
  // substr cuts short input without throwing, and request_length then refuses it for its size. The
  // exact comparison refuses both missing and surplus bytes.
  const auto length = request_length(bytes.substr(0, kHeaderBytes));
  if (!length || bytes.size() != kHeaderBytes + *length)
    return malformed;
  Reader in(bytes.substr(kHeaderBytes));
  uint64_t command = 0, has_fuel = 0, fuel = 0, has_text = 0, source = 0, percent = 0, profile = 0, allowed = 0;
  uint64_t sandbox = 0, passed = 0, has_timeout = 0;
  double timeout = 0;
  std::string text;
  // The chain stops at the first failed read. Each import name takes at least the 8 bytes of its
  // length, so a count above an eighth of the request's size cannot be true; a request of 800
  // bytes may claim 100 names at most. That bounds the resize below.
  if (!in.u64(command) || !in.text(request.module_path) || !in.u64(has_fuel) || !in.u64(fuel) ||
      !in.u64(request.memory_limit) || !in.u64(has_text) || !in.text(text) || !in.u64(source) ||
      !in.raw(request.seed.data(), request.seed.size()) || !in.u64(request.item_count) || !in.u64(percent) ||
      !in.u64(profile) || !in.u64(allowed) || allowed > bytes.size() / sizeof(uint64_t))
    return malformed;
  request.allowed_imports.resize(allowed);
  for (auto &name : request.allowed_imports)
    if (!in.text(name))
      return malformed;
  if (!in.u64(sandbox) || !in.u64(passed) || !in.u64(has_timeout) || !in.raw(&timeout, sizeof timeout) ||
      !in.text(request.check_cache) || !in.text(request.module_sha256) || !in.empty())
    return malformed;
  // Ranges are checked while the values are still plain integers, before they are cast to enums or
  // narrowed to 32 bits.
  if (command < 1 || command > 3 || source > 2 || percent > UINT32_MAX || profile > 1 ||
      sandbox > static_cast<uint64_t>(zun_sandbox::Mode::filter_and_namespaces) || passed > 7 ||
      ((passed & 4) != 0 && (passed & 3) != 0))
    return malformed;
  request.sandbox = static_cast<zun_sandbox::Mode>(sandbox);
  request.namespaces_passed = (passed & 1) != 0;
  request.user_namespace_passed = (passed & 2) != 0;
  request.namespaces_follow = (passed & 4) != 0;
  // The value sent beside an unset flag is dropped, so "no timeout" stays distinct from a timeout
  // of 0; fuel and the hyperparameters work the same way.
  if (has_timeout != 0)
    request.timeout_seconds = timeout;
  request.command = static_cast<Command>(command);
  request.instance = static_cast<InstanceSource>(source);
  request.nonzero_percent = static_cast<uint32_t>(percent);
  if (has_fuel != 0)
    request.fuel = static_cast<int64_t>(fuel);
  if (has_text != 0)
    request.hyperparameters = std::move(text);
  request.profile = profile != 0;
  return {};
}

// Writes the header, the weights, the values and then the matrix row by row into a memfd, and
// returns its descriptor, which the caller must close. The writable mapping has to be gone before
// the seals are added, since F_SEAL_WRITE fails while one exists.
Expected<int> share_instance(const zun_challenges::knapsack::Challenge &challenge) {
  const uint64_t n = challenge.item_count;
  uint64_t total = 0;
  if (!shared_instance_bytes(n, total) || challenge.weights.size() != n || challenge.values.size() != n ||
      challenge.pair_values.size() != n)
    return Error{"the instance's arrays do not match its item count"};
  const int fd = ::memfd_create("zun-instance", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return system_error("cannot create the instance's shared memory");
  void *mapping = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0 ||
      (mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
    // Built before the close, so that it reports the errno of the call that failed.
    Error error = system_error("cannot size the instance's shared memory");
    ::close(fd);
    return error;
  }
  auto *bytes = static_cast<unsigned char *>(mapping);
  const uint64_t max_weight = challenge.max_weight;
  std::memcpy(bytes, &n, 8);
  std::memcpy(bytes + 8, &max_weight, 8);
  std::memcpy(bytes + 16, challenge.seed.data(), 32);
  // For n = 3 the weights start at byte 48, the values at 60 and the matrix at 72, with rows of 12
  // bytes that end at 108.
  unsigned char *at = bytes + kInstanceHeaderBytes;
  std::memcpy(at, challenge.weights.data(), n * sizeof(uint32_t));
  std::memcpy(at + n * sizeof(uint32_t), challenge.values.data(), n * sizeof(uint32_t));
  at += 2 * n * sizeof(uint32_t);
  for (const auto &row : challenge.pair_values) {
    // The check at the top covered only the number of rows. A shorter row would make the copy read
    // past its end, so each is measured before it is copied.
    if (row.size() != n) {
      ::munmap(mapping, total);
      ::close(fd);
      return Error{"the instance's arrays do not match its item count"};
    }
    std::memcpy(at, row.data(), n * sizeof(int32_t));
    at += n * sizeof(int32_t);
  }
  ::munmap(mapping, total);
  // Sealed: nothing can change the instance under the runner.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    Error error = system_error("cannot seal the instance's shared memory");
    ::close(fd);
    return error;
  }
  return fd;
}

namespace {

// Where the runner lays out the instance when the addresses are free: the
// record and its rows, and the file's bytes. A module reads them at the same
// addresses in every run, whether the runner generated the instance or zun
// sent it.
constexpr uintptr_t kInstanceRecordBase = 0x1e0000000000;
// Lies 2^39 bytes (512 GiB) above the record's base, which leaves the record and its rows room to
// grow without reaching it.
constexpr uintptr_t kInstanceBytesBase = 0x1e8000000000;
constexpr uint64_t kRecordBytes = 128; // the zun_challenge, then its rows
static_assert(sizeof(zun_challenge) <= kRecordBytes);

// Rounds up to a multiple of 4096: 1 gives 4096, 4096 stays, 4097 gives 8192.
uint64_t page_round(uint64_t bytes) { return (bytes + 4095) & ~uint64_t{4095}; }

// At `address` unless something lies there; `placed` says which.
void *map_preferring(uintptr_t address, uint64_t bytes, int prot, int flags, int fd, bool &placed) {
  // MAP_FIXED_NOREPLACE fails when the range is occupied, where plain MAP_FIXED would silently
  // replace what is mapped there.
  void *mapped = ::mmap(reinterpret_cast<void *>(address), bytes, prot, flags | MAP_FIXED_NOREPLACE, fd, 0);
  placed = mapped == reinterpret_cast<void *>(address);
  if (placed)
    return mapped;
  if (mapped != MAP_FAILED) // a kernel without the flag took it as a hint
    ::munmap(mapped, bytes);
  // Falls back to an address of the kernel's choice, with `placed` left false. Null means that
  // this mapping failed too, and errno still tells why.
  mapped = ::mmap(nullptr, bytes, prot, flags, fd, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

} // namespace

// The descriptor is not closed here, and the mapping does not depend on it staying open. On an
// error return the local instance's destructor unmaps whatever was already mapped.
Expected<SharedInstance> SharedInstance::map(int fd) {
  struct stat info {};
  // A file smaller than the header is refused here because describe reads the header before it can
  // check the size.
  if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) < kInstanceHeaderBytes)
    return Error{"the shared instance from zun is malformed"};
  SharedInstance instance;
  instance.size_ = static_cast<uint64_t>(info.st_size);
  bool placed = false;
  // A private copy, as a generated instance is the runner's own: a module
  // that writes its instance changes only its own view (zun scores saved
  // solutions against its own copy), and both ways of handing over an
  // instance end alike. zun's sealed memory itself stays as zun wrote it.
  instance.mapping_ =
      map_preferring(kInstanceBytesBase, instance.size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, placed);
  if (instance.mapping_ == nullptr)
    return system_error("cannot map the shared instance");
  if (auto described = instance.describe(placed); !described)
    return described.take_error();
  return instance;
}

// Maps only a record, for an instance that is already in this process. The copy is shallow: its
// pointers still lead to the arrays behind `generated`, which must therefore outlive the returned
// object.
Expected<SharedInstance> SharedInstance::lend(const zun_challenges::knapsack::Challenge &generated) {
  SharedInstance instance;
  instance.record_size_ = page_round(kRecordBytes);
  bool placed = false;
  instance.record_ = map_preferring(kInstanceRecordBase, instance.record_size_, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, placed);
  if (instance.record_ == nullptr)
    return system_error("cannot map the instance's record");
  std::memcpy(instance.record_, &generated.abi(), sizeof(zun_challenge));
  instance.fixed_ = placed;
  return instance;
}

// Fills the record with pointers into the mapped bytes. The count read from them must give exactly
// the file's size, so n = 3 is accepted only with 108 bytes; after that check the array pointers
// set below stay inside the mapping.
Expected<void> SharedInstance::describe(bool bytes_placed) {
  const auto *bytes = static_cast<const unsigned char *>(mapping_);
  uint64_t n = 0, max_weight = 0, total = 0;
  std::memcpy(&n, bytes, 8);
  std::memcpy(&max_weight, bytes + 8, 8);
  if (!shared_instance_bytes(n, total) || total != size_ || max_weight > UINT32_MAX)
    return Error{"the shared instance from zun is malformed"};
  record_size_ = page_round(kRecordBytes + n * sizeof(zun_i32_vec));
  bool record_placed = false;
  record_ = map_preferring(kInstanceRecordBase, record_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                           record_placed);
  if (record_ == nullptr)
    return system_error("cannot map the shared instance's record");
  // True only when both mappings got their preferred addresses, since a module can see either one.
  fixed_ = bytes_placed && record_placed;
  zun_challenge &c = *static_cast<zun_challenge *>(record_);
  std::memcpy(c.seed, bytes + 16, 32);
  c.item_count = n;
  c.max_weight = static_cast<uint32_t>(max_weight);
  // The module reads the arrays where they lie; it is lent them, so the
  // capacities only have to match their lengths.
  auto *weights = reinterpret_cast<uint32_t *>(const_cast<unsigned char *>(bytes + kInstanceHeaderBytes));
  c.weights = {n, weights, n};
  c.values = {n, weights + n, n};
  auto *pairs = reinterpret_cast<int32_t *>(weights + 2 * n);
  auto *rows = reinterpret_cast<zun_i32_vec *>(static_cast<unsigned char *>(record_) + kRecordBytes);
  // Row i starts i * n entries into the matrix: for n = 3, row 2 starts at entry 6, which is byte
  // 72 + 24 = 96 of the file.
  for (uint64_t i = 0; i < n; ++i)
    rows[i] = {n, pairs + i * n, n};
  // With no items there are no rows to point at, so the pointer is a non-null, aligned address
  // that must not be read.
  c.pair_values = {n, n == 0 ? reinterpret_cast<zun_i32_vec *>(alignof(zun_i32_vec)) : rows, n};
  return {};
}

// Only the pointers are cleared in the source, which is enough for its destructor to unmap
// nothing. The mappings themselves do not move, so the addresses inside the record stay valid.
SharedInstance::SharedInstance(SharedInstance &&other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)), size_(other.size_),
      record_(std::exchange(other.record_, nullptr)), record_size_(other.record_size_), fixed_(other.fixed_) {}

// Each mapping is checked on its own: lend maps no instance bytes, and a describe that failed
// early leaves no record.
SharedInstance::~SharedInstance() {
  if (mapping_ != nullptr)
    ::munmap(mapping_, size_);
  if (record_ != nullptr)
    ::munmap(record_, record_size_);
}

} // namespace zun_host::protocol
