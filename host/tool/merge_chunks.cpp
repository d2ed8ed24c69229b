// The merge's parsing threads and the chunks that go to and from them.
#include "merge_chunks.hpp"

#include <system_error>

namespace zun_tool {

MergeChunks::MergeChunks(unsigned threads, Parse parse) : parse_(std::move(parse)) {
  workers_.reserve(threads);
  for (unsigned i = 0; i < std::max(threads, 1u); ++i)
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
      if (workers_.empty())
        throw;
      break; // fewer threads, as many as the system gave
    }
}

MergeChunks::~MergeChunks() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  to_parse_.notify_all();
  for (auto &worker : workers_)
    worker.join();
}

std::unique_ptr<MergeChunk> MergeChunks::blank(size_t file) {
  std::unique_ptr<MergeChunk> chunk;
  if (spare_.empty()) {
    chunk = std::make_unique<MergeChunk>();
  } else {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  chunk->file = file;
  return chunk;
}

void MergeChunks::send(std::unique_ptr<MergeChunk> chunk) {
  {
    std::lock_guard lock(mutex_);
    in_flight_.push_back(Sent{std::move(chunk)});
    waiting_.push_back(&in_flight_.back());
  }
  to_parse_.notify_one();
}

std::unique_ptr<MergeChunk> MergeChunks::take() {
  std::unique_lock lock(mutex_);
  // Parses chunks itself while the oldest is not done, rather than wait for a
  // thread to wake or to be given a processor on a busy machine.
  while (!in_flight_.front().parsed) {
    if (waiting_.empty()) {
      parsed_.wait(lock);
      continue;
    }
    Sent *sent = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    parse(*sent->chunk);
    lock.lock();
    sent->parsed = true;
  }
  auto chunk = std::move(in_flight_.front().chunk);
  in_flight_.pop_front();
  return chunk;
}

void MergeChunks::recycle(std::unique_ptr<MergeChunk> chunk) {
  chunk->fields.clear();
  chunk->ends.clear();
  chunk->numbers.clear();
  chunk->text.clear();
  // A chunk that once held a huge line does not keep its room.
  if (chunk->text.capacity() > 2 * MergeChunk::kMostBytes)
    chunk->text.shrink_to_fit();
  spare_.push_back(std::move(chunk));
}

void MergeChunks::parse(MergeChunk &chunk) const {
  chunk.fields.reserve(chunk.lines());
  for (size_t i = 0; i < chunk.lines(); ++i)
    chunk.fields.push_back(parse_(chunk.line(i)));
}

void MergeChunks::work() {
  for (;;) {
    Sent *sent = nullptr;
    {
      std::unique_lock lock(mutex_);
      to_parse_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_)
        return;
      sent = waiting_.front();
      waiting_.pop_front();
    }
    parse(*sent->chunk);
    {
      std::lock_guard lock(mutex_);
      sent->parsed = true;
    }
    parsed_.notify_all();
  }
}

} // namespace zun_tool
