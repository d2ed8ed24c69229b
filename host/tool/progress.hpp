// The progress line of zun batch and zun verify on standard error, when it
// is a terminal: runs done, their rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace zun_tool {

// Redraws a single status line in place on standard error, and stays silent when that is not a
// terminal. Callers construct it with the runs already done, call advance once per further run and
// finish at the end to erase the line. It takes no lock, so calls from several threads must be
// serialised by the caller.
class Progress {
public:
  Progress(uint64_t total, uint64_t done)
      : enabled_(::isatty(2) != 0), total_(total), done_(done), first_(done), start_(std::chrono::steady_clock::now()) {
  }

  void advance() {
    ++done_;
    const auto now = std::chrono::steady_clock::now();
    // Limits drawing to about ten times a second, but lets the last run through so that the line
    // ends full.
    if (enabled_ && (now - drawn_ > std::chrono::milliseconds(100) || done_ == total_)) {
      drawn_ = now;
      draw(now);
    }
  }
  void finish() {
    if (enabled_ && total_ > 0)
      std::fputs("\r\033[K", stderr);
  }

private:
  void draw(std::chrono::steady_clock::time_point now) {
    constexpr int kWidth = 30;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Counts only the runs since construction, so a resumed batch does not inflate the rate.
    // Starting at 40 of 100 and reaching 60 after 10 seconds gives 2 runs/s and "0:20" left.
    const double rate = seconds > 0 ? static_cast<double>(done_ - first_) / seconds : 0;
    // Multiplies before dividing, as integer division would otherwise give 0 until the end: 60 of
    // 100 fills 18 of 30.
    const int filled = total_ == 0 ? kWidth : static_cast<int>(kWidth * done_ / total_);
    char eta[32] = "--:--";
    if (rate > 0) {
      const auto left = static_cast<uint64_t>(static_cast<double>(total_ - done_) / rate);
      std::snprintf(eta, sizeof eta, "%llu:%02llu", static_cast<unsigned long long>(left / 60),
                    static_cast<unsigned long long>(left % 60));
    }
    std::fprintf(stderr, "\r\033[K[%s%s] %llu/%llu  %.1f runs/s  %s left", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), static_cast<unsigned long long>(done_),
                 static_cast<unsigned long long>(total_), rate, eta);
    std::fflush(stderr);
  }

  bool enabled_;
  uint64_t total_, done_, first_;
  std::chrono::steady_clock::time_point start_, drawn_{};
};

} // namespace zun_tool
