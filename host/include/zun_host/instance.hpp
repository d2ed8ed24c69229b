// Where a run's instance comes from: generated from a seed and a track, or
// read from a file (Challenge JSON, or the QKP benchmark text format); and the
// per-run seeds of a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knapsack/records.hpp"
#include "knapsack/text_forms.hpp"
#include "zun_host/expected.hpp"

namespace zun_host {

using zun_challenges::knapsack::Challenge;
using zun_challenges::knapsack::Seed;
using zun_challenges::knapsack::Track;

inline constexpr Track kDefaultTrack{100, 50};

// The seed of run i of a batch: the SHA-256 digest of the 32 base-seed bytes
// followed by i as 8 bytes, little-endian. Hashing keeps neighbouring runs'
// generator states unrelated, which base + i would not.
Seed derive_seed(const Seed &base, uint64_t index);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

Expected<Seed> parse_seed(const std::string &text);
Expected<Track> parse_track(const std::string &text);

Expected<Challenge> generate(const Seed &seed, const Track &track);
// FILE#K (K: up to nine digits) names capacity K of a QKP file that holds
// several; any other argument is a plain path.
struct CapacityChoice {
  std::string path;
  std::optional<uint64_t> capacity_index;
};
CapacityChoice split_capacity_choice(const std::string &argument);

// Challenge JSON when the first byte after whitespace is '{', else QKP text
// (either form); the argument may choose a capacity as FILE#K.
Expected<Challenge> load_instance_file(const std::string &argument);

// The bytes an instance of `track` holds once generated (saturating).
uint64_t instance_bytes(const Track &track);
// Refuses, before anything is generated, runs that cannot fit in the memory
// available: `instances_at_once` instances of `track` (a batch prepares runs
// ahead) and `runs_at_once` modules holding up to `memory_limit` bytes each.
// Memory that is overcommitted fails only as it is touched, by the kernel's
// out-of-memory killer, with no message.
Expected<void> check_instance_fits(const Track &track, uint64_t memory_limit, uint64_t runs_at_once,
                                   uint64_t instances_at_once);

// Upper bounds of what is read from each kind of file.
inline constexpr uint64_t kModuleFileLimit = uint64_t{1} << 30;
inline constexpr uint64_t kInstanceFileLimit = uint64_t{4} << 30;
inline constexpr uint64_t kTextFileLimit = uint64_t{256} << 20;
inline constexpr uint64_t kRecordFileLimit = uint64_t{16} << 30;

// A descriptor (close-on-exec) of a regular file of at most `limit` bytes, or
// a line naming why not. A FIFO or a device is refused before it is read.
Expected<int> open_regular_file(const std::string &path, const std::string &what, uint64_t limit);
Error too_large(const std::string &path, const std::string &what, uint64_t size, uint64_t limit);
// The whole of such a file.
Expected<std::string> read_file(const std::string &path, const std::string &what, uint64_t limit);
// TEXT as it is, or the contents of FILE for "@FILE".
Expected<std::string> text_or_file(const std::string &argument, const std::string &what, uint64_t limit);

// All of `bytes` to `fd`, or a line naming `where` and why not.
Expected<void> write_all(int fd, std::string_view bytes, const std::string &where);

// Writes through a temporary file and a rename (OutputFile): never half-written,
// and never onto anything but a regular file.
Expected<void> write_file_atomically(const std::string &path, const std::string &contents);

} // namespace zun_host
