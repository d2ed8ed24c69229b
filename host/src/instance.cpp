// Instances, seeds and files for the host tooling.
#include "zun_host/instance.hpp"
#include "zun_host/output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>
#include <nlohmann/json.hpp>

#include "knapsack/mod.hpp"
#include "knapsack/qkp/qkp.hpp"

namespace zun_host {
namespace {

// The digest is taken as a reference to an array, so a buffer of another size does not compile.
void sha256(const void *bytes, size_t size, uint8_t (&digest)[SHA256_DIGEST_SIZE]) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, size, static_cast<const uint8_t *>(bytes));
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
}

// High four bits first, in lower case: the byte 0xaf becomes "af".
std::string hex(const unsigned char *bytes, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// Bytes this process may still obtain: the system's available memory, or the
// room left under its cgroup's limit when that is less.
std::optional<uint64_t> available_memory() {
  // Stays empty when neither source can be read, which check_instance_fits takes as no reason to
  // refuse.
  std::optional<uint64_t> available;
  if (std::FILE *meminfo = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, meminfo) != nullptr)
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
        available = static_cast<uint64_t>(kib) * 1024;
    std::fclose(meminfo);
  }
  // Gives nothing both for a file that cannot be opened and for one that does not begin with a
  // number.
  auto read_number = [](const std::string &path) -> std::optional<uint64_t> {
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
      return std::nullopt;
    unsigned long long value = 0;
    const bool read = std::fscanf(file, "%llu", &value) == 1; // "max" reads as nothing
    std::fclose(file);
    return read ? std::optional<uint64_t>(value) : std::nullopt;
  };
  std::string group;
  if (std::FILE *cgroup = std::fopen("/proc/self/cgroup", "re")) {
    char line[4096];
    // The line that starts with "0::" is the one for the unified (version 2) hierarchy; lines of
    // version 1 controllers are passed over.
    while (std::fgets(line, sizeof line, cgroup) != nullptr)
      if (std::strncmp(line, "0::", 3) == 0) {
        group = line + 3;
        // fgets keeps the newline, which would otherwise end up in the path: "0::/user.slice" and
        // its newline become "/user.slice".
        group.erase(group.find_last_not_of("\n") + 1);
      }
    std::fclose(cgroup);
  }
  if (!group.empty()) {
    const std::string directory = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
    const auto limit = read_number(directory + "/memory.max");
    const auto used = read_number(directory + "/memory.current");
    if (limit && used) {
      // Usage can stand above the limit, for instance after the limit was lowered; the unsigned
      // difference would then wrap to a huge room.
      const uint64_t room = *limit > *used ? *limit - *used : 0;
      available = available ? std::min(*available, room) : room;
    }
  }
  return available;
}

} // namespace

// Hashes the 32 bytes of the base followed by the index as 8 bytes, lowest first, so the result
// does not depend on the machine's byte order: 258 is stored as 2, 1 and six zeros. Changing this
// layout changes every derived seed, and with it the instances made from them.
Seed derive_seed(const Seed &base, uint64_t index) {
  unsigned char input[40];
  std::memcpy(input, base.data(), 32);
  for (int i = 0; i < 8; ++i)
    input[32 + i] = static_cast<unsigned char>(index >> (8 * i));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256(input, sizeof input, digest);
  Seed seed;
  std::memcpy(seed.data(), digest, seed.size());
  return seed;
}

// The result is 64 characters, two for each byte of the digest.
std::string sha256_hex(std::string_view bytes) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256(bytes.data(), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

// The error quotes the text as given, so that a user who passed several arguments can tell which
// was refused.
Expected<Seed> parse_seed(const std::string &text) {
  auto seed = zun_challenges::knapsack::seed_from_hex(text);
  if (!seed)
    return Error{"bad seed '" + text + "': " + std::string(seed.error().message())};
  return seed.take_value();
}

Expected<Track> parse_track(const std::string &text) {
  auto track = zun_challenges::knapsack::track_from_text(text);
  if (!track)
    return Error{"bad track '" + text + "': " + std::string(track.error().message())};
  return track.take_value();
}

Expected<Challenge> generate(const Seed &seed, const Track &track) {
  auto challenge = zun_challenges::knapsack::generate_instance(seed, track);
  if (!challenge)
    return Error{"cannot generate the instance for track " + zun_challenges::knapsack::track_to_text(track) + ": " +
                 std::string(challenge.error().message())};
  return challenge.take_value();
}

// Splits at the last '#', and only when one to nine digits end the argument: "a#b#3" gives the
// path "a#b" and 3, while "a#b" and "a#" stay whole as paths. Nine digits keep stoull within
// range, so it cannot throw.
CapacityChoice split_capacity_choice(const std::string &argument) {
  const size_t hash = argument.rfind('#');
  if (hash == std::string::npos || hash + 1 == argument.size() || hash + 1 + 9 < argument.size() ||
      argument.find_first_not_of("0123456789", hash + 1) != std::string::npos)
    return {argument, std::nullopt};
  return {argument.substr(0, hash), std::stoull(argument.substr(hash + 1))};
}

Expected<Challenge> load_instance_file(const std::string &argument) {
  // From here on `path` names the file without its choice; the untouched `argument` appears only
  // in the refusal of the choice itself.
  const auto [path, capacity_index] = split_capacity_choice(argument);
  auto text = read_file(path, "instance", kInstanceFileLimit);
  if (!text)
    return text.take_error();
  // A JSON value that is no object ("5", "[1,2]") is a Challenge record of the
  // wrong type, not QKP text; no QKP text is one JSON value.
  const bool qkp = zun_challenges::knapsack::looks_like_qkp_text(*text) && !nlohmann::json::accept(*text);
  // Refused rather than ignored, so that a user does not believe a capacity was applied to a JSON
  // record.
  if (!qkp && capacity_index)
    return Error{"bad instance file " + argument + ": a capacity (#K) can be chosen only in QKP text"};
  auto challenge = qkp ? zun_challenges::knapsack::challenge_from_qkp_file_text(*text, capacity_index)
                       : zun_challenges::knapsack::challenge_from_json_text(*text);
  if (!challenge) {
    // The hint about FILE#K is given only where it can help: for graph text read without a chosen
    // capacity.
    const bool pick = qkp && !capacity_index && zun_challenges::knapsack::looks_like_qkp_graph_text(*text);
    return Error{"bad instance file " + path +
                 (qkp ? (pick ? " (read as QKP text; FILE#K chooses capacity K)" : " (read as QKP text)")
                      : " (read as Challenge JSON)") +
                 ": " + std::string(challenge.error().message())};
  }
  return challenge.take_value();
}

// An n by n matrix of 4-byte values, plus one vector header and two 4-byte numbers for each item.
// For 1000 items the matrix alone takes 4,000,000 bytes. Anything beyond 64 bits becomes
// UINT64_MAX, which callers can treat as too much.
uint64_t instance_bytes(const Track &track) {
  const uint64_t n = track.item_count;
  uint64_t matrix = 0, rows = 0, total = 0;
  if (__builtin_mul_overflow(n, n, &matrix) || __builtin_mul_overflow(matrix, sizeof(int32_t), &matrix) ||
      __builtin_mul_overflow(n, sizeof(zun::Vec<int32_t>) + 2 * sizeof(uint32_t), &rows) ||
      __builtin_add_overflow(matrix, rows, &total))
    return UINT64_MAX;
  return total;
}

// Adds the instances held at once to what the modules may use at once, and refuses before anything
// is allocated. A memory limit of 0 adds nothing to the sum and leaves the modules out of the
// message.
Expected<void> check_instance_fits(const Track &track, uint64_t memory_limit, uint64_t runs_at_once,
                                   uint64_t instances_at_once) {
  uint64_t instances = 0, limits = 0, need = 0;
  // Each step is checked, because a wrapped sum would look small and pass.
  if (__builtin_mul_overflow(instance_bytes(track), instances_at_once, &instances) ||
      __builtin_mul_overflow(memory_limit, runs_at_once, &limits) || __builtin_add_overflow(instances, limits, &need))
    need = UINT64_MAX;
  // Below this nothing is worth a look at the system's figures.
  constexpr uint64_t kSmall = uint64_t{64} << 20;
  // Up to 64 MiB passes without opening the files under /proc and /sys.
  if (need <= kSmall)
    return {};
  const std::optional<uint64_t> available = available_memory();
  // An unknown amount of memory passes too: the check refuses only on a figure it has.
  if (!available || need <= *available)
    return {};
  const std::string items = std::to_string(track.item_count) + " items";
  std::string what = instances_at_once == 1
                         ? "an instance of " + items
                         : std::to_string(instances_at_once) + " instances of " + items + " at once" +
                               (instances_at_once > runs_at_once ? " (runs and runs prepared)" : "");
  if (memory_limit != 0)
    what += " and " + (runs_at_once == 1 ? std::string("a module") : std::to_string(runs_at_once) + " modules") +
            " holding up to " + std::to_string(memory_limit) + " bytes (--memory-limit)";
  // UINT64_MAX here stands for an overflow, so it is worded as "more than" instead of as an exact
  // need.
  return Error{what + ": " + (need == UINT64_MAX ? "more than 18446744073709551615" : std::to_string(need)) +
               " bytes, more than the memory available (" + std::to_string(*available) + " bytes)"};
}

// On success the caller owns the descriptor and must close it; on refusal it is closed here.
// `what` is the kind of file, used only in messages.
Expected<int> open_regular_file(const std::string &path, const std::string &what, uint64_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Error{"cannot read " + what + " file " + path + ": " + std::strerror(errno)};
  struct stat info {};
  // The error is built before the close below, which may change errno.
  std::optional<Error> refused;
  if (::fstat(fd, &info) != 0)
    refused = Error{"cannot read " + what + " file " + path + ": " + std::strerror(errno)};
  else if (!S_ISREG(info.st_mode))
    refused = Error{what + " file " + path + " is not a regular file"};
  else if (static_cast<uint64_t>(info.st_size) > limit)
    refused = too_large(path, what, static_cast<uint64_t>(info.st_size), limit);
  if (refused) {
    ::close(fd);
    return std::move(*refused);
  }
  return fd;
}

// Shared by the check at opening and the one while reading, so both word the refusal alike.
Error too_large(const std::string &path, const std::string &what, uint64_t size, uint64_t limit) {
  return Error{what + " file " + path + " is too large: " + std::to_string(size) + " bytes (at most " +
               std::to_string(limit) + ")"};
}

// The size is checked twice: at opening, by the file's stated size, and again on each piece read,
// since the stated size may be out of date or, as for files under /proc, zero.
Expected<std::string> read_file(const std::string &path, const std::string &what, uint64_t limit) {
  auto opened = open_regular_file(path, what, limit);
  if (!opened)
    return opened.take_error();
  // Closes the descriptor on every way out, including the error returns inside the loop and an
  // exception from growing the string.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*opened};
  struct stat info {};
  std::string contents;
  // Only saves reallocations; if the size cannot be had, the loop reads the file just the same.
  if (::fstat(closer.fd, &info) == 0)
    contents.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(closer.fd, buffer, sizeof buffer);
    if (got == 0)
      break;
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR)
        continue;
      return Error{"cannot read " + what + " file " + path + ": " + std::strerror(errno)};
    }
    // It may grow while it is read.
    if (contents.size() + static_cast<uint64_t>(got) > limit)
      return too_large(path, what, contents.size() + static_cast<uint64_t>(got), limit);
    // Appended only after the limit test, so `contents` never holds more than `limit` bytes.
    contents.append(buffer, static_cast<size_t>(got));
  }
  return contents;
}

// "@notes.txt" reads that file, anything else is the text itself. A literal text therefore cannot
// start with '@', and `limit` applies only to files.
Expected<std::string> text_or_file(const std::string &argument, const std::string &what, uint64_t limit) {
  if (!argument.empty() && argument[0] == '@')
    return read_file(argument.substr(1), what, limit);
  return argument;
}

Expected<void> write_all(int fd, std::string_view bytes, const std::string &where) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, as on a pipe: if 4 of 10 are taken, the next call
    // starts at offset 4 with 6 to go. The descriptor stays open for the caller.
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      return Error{"cannot write " + where + ": " + std::strerror(errno)};
    done += static_cast<size_t>(written);
  }
  return {};
}

Expected<void> write_file_atomically(const std::string &path, const std::string &contents) {
  auto output = OutputFile::create(path);
  if (!output)
    return output.take_error();
  // A failed write returns before the commit, so commit is called only once all the contents are
  // written.
  if (auto written = write_all(output->fd(), contents, path); !written)
    return written;
  return output->commit();
}

} // namespace zun_host
