// Lines of shard files in chunks, parsed on a fixed set of threads and taken
// back in the order they were read. A merge holds only the chunks in flight
// (a few MiB), whatever the size of its files, and reuses their storage.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zun_host/expected.hpp"

namespace zun_tool {

struct MergeChunk {
  // A chunk is sent once it holds this many lines or this much text, so that
  // large records (up to 64 KiB of each output, escaped) hold no more memory
  // than many small ones.
  static constexpr size_t kMostLines = 256;
  static constexpr size_t kMostBytes = size_t{64} << 10;

  size_t file = 0;
  std::string text;                                       // the lines one after another, without their line ends
  std::vector<size_t> ends;                               // where each line ends in text
  std::vector<uint64_t> numbers;                          // each line's number in its file, from 1
  std::vector<zun_host::Expected<nlohmann::json>> fields; // each line's, once parsed

  void add(std::string_view line, uint64_t number) {
    text.append(line);
    ends.push_back(text.size());
    numbers.push_back(number);
  }
  size_t lines() const { return ends.size(); }
  bool full() const { return lines() >= kMostLines || text.size() >= kMostBytes; }
  std::string_view line(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

class MergeChunks {
public:
  using Parse = std::function<zun_host::Expected<nlohmann::json>(std::string_view)>;
  MergeChunks(unsigned threads, Parse parse);
  ~MergeChunks(); // the chunks not yet parsed are dropped
  MergeChunks(const MergeChunks &) = delete;
  MergeChunks &operator=(const MergeChunks &) = delete;

  // An empty chunk to fill for `file`, reusing one taken before.
  std::unique_ptr<MergeChunk> blank(size_t file);
  void send(std::unique_ptr<MergeChunk> chunk);
  size_t in_flight() const { return in_flight_.size(); }
  // Two per thread: one parsed while the other waits to be taken.
  bool should_take() const { return in_flight_.size() >= 2 * workers_.size(); }
  // The oldest chunk sent, once parsed; none in flight is an error of the caller.
  std::unique_ptr<MergeChunk> take();
  void recycle(std::unique_ptr<MergeChunk> chunk);

private:
  struct Sent {
    std::unique_ptr<MergeChunk> chunk;
    bool parsed = false;
  };
  void parse(MergeChunk &chunk) const;
  void work();

  const Parse parse_;
  std::mutex mutex_;
  std::condition_variable to_parse_, parsed_;
  std::deque<Sent> in_flight_; // in the order sent
  std::deque<Sent *> waiting_; // sent, not yet taken by a thread
  std::vector<std::unique_ptr<MergeChunk>> spare_;
  bool stopping_ = false;
  std::vector<std::thread> workers_; // last: started once the rest is in place
};

} // namespace zun_tool
