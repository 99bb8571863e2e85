// The speed of a transfer that reports only its percent, for a progress line: the bytes by the known size,
// over the last few seconds, so the figure follows a line that slows down or speeds up.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tarnwell {

class Throughput {
 public:
  // size: the transfer's bytes; the clock outlives this.
  Throughput(const Clock& clock, int64_t size) : clock_(clock), size_(size) {}

  // Bytes per second at pct, over about the last five seconds; nullopt until a second has passed since
  // the first reading (or when the size is unknown).
  std::optional<int64_t> At(int pct);

 private:
  struct Reading {
    MonoTime at;
    int64_t bytes;
  };
  const Clock& clock_;
  const int64_t size_;
  std::mutex mu_;
  std::deque<Reading> seen_;
};

// A rate as the pages show sizes: "8,0 MB/s", "512 B/s".
std::string HumanRate(int64_t bytesPerSecond);

}  // namespace tarnwell
