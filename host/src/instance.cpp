// Instances, seeds and files for the host tooling.
#include "zun_host/instance.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include "knapsack/mod.hpp"
#include "knapsack/qkp/qkp.hpp"

namespace zun_host {
namespace {

void sha256(const void *bytes, size_t size, uint8_t (&digest)[SHA256_DIGEST_SIZE]) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, size, static_cast<const uint8_t *>(bytes));
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
}

std::string hex(const unsigned char *bytes, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

} // namespace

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

Expected<std::string> file_sha256(const std::string &path) {
  auto contents = read_file(path, "module");
  if (!contents)
    return contents.take_error();
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256(contents->data(), contents->size(), digest);
  return hex(digest, sizeof digest);
}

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

CapacityChoice split_capacity_choice(const std::string &argument) {
  const size_t hash = argument.rfind('#');
  if (hash == std::string::npos || hash + 1 == argument.size() || hash + 1 + 9 < argument.size() ||
      argument.find_first_not_of("0123456789", hash + 1) != std::string::npos)
    return {argument, std::nullopt};
  return {argument.substr(0, hash), std::stoull(argument.substr(hash + 1))};
}

Expected<Challenge> load_instance_file(const std::string &argument) {
  const auto [path, capacity_index] = split_capacity_choice(argument);
  auto text = read_file(path, "instance");
  if (!text)
    return text.take_error();
  const bool qkp = zun_challenges::knapsack::looks_like_qkp_text(*text);
  if (!qkp && capacity_index)
    return Error{"bad instance file " + argument + ": a capacity (#K) can be chosen only in QKP text"};
  auto challenge = qkp ? zun_challenges::knapsack::challenge_from_qkp_file_text(*text, capacity_index)
                       : zun_challenges::knapsack::challenge_from_json_text(*text);
  if (!challenge) {
    const bool pick = qkp && !capacity_index && zun_challenges::knapsack::looks_like_qkp_graph_text(*text);
    return Error{"bad instance file " + path +
                 (qkp ? (pick ? " (read as QKP text; FILE#K chooses capacity K)" : " (read as QKP text)")
                      : " (read as Challenge JSON)") +
                 ": " + std::string(challenge.error().message())};
  }
  return challenge.take_value();
}

Expected<std::string> read_file(const std::string &path, const std::string &what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error{"cannot read " + what + " file " + path + ": " + std::strerror(errno)};
  std::string contents;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0)
      break;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      const int error = errno;
      ::close(fd);
      return Error{"cannot read " + what + " file " + path + ": " + std::strerror(error)};
    }
    contents.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return contents;
}

Expected<std::string> text_or_file(const std::string &argument, const std::string &what) {
  if (!argument.empty() && argument[0] == '@')
    return read_file(argument.substr(1), what);
  return argument;
}

Expected<void> write_all(int fd, std::string_view bytes, const std::string &where) {
  size_t done = 0;
  while (done < bytes.size()) {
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
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return Error{"cannot write " + path + ": " + std::strerror(errno)};
  if (auto written = write_all(fd, contents, path); !written) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return written.take_error();
  }
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Error{"cannot write " + path + ": " + std::strerror(error)};
  }
  return {};
}

} // namespace zun_host
