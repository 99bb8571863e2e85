// A byte-rate limit shared by the threads of one transfer (the parallel parts of an upload, the ranges of
// a download): a token bucket that holds at most a quarter second's worth, so a pause never turns into a
// burst that fills the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwell {

class RateLimit {
 public:
  // bytesPerSecond must be above 0; the clock outlives the limit.
  RateLimit(const Clock& clock, int64_t bytesPerSecond);
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Counts n bytes and waits, by the clock, until they fit in the rate. Callers that come while others
  // wait queue behind them. A context that ends during the wait ends it at once with its error.
  Status Take(const Context& ctx, int64_t n);
  // Bytes to move per Take for a steady flow: about an eighth of a second's worth, at least 1 KiB and at
  // most max. Small pieces at a low rate keep every parallel request moving, so none looks stalled.
  size_t Piece(size_t max) const;

  int64_t BytesPerSecond() const { return rate_; }
  // Every byte counted so far, waited for or not.
  int64_t Counted() const;
  // The most bytes that pass without a wait after a pause.
  int64_t Burst() const { return burst_; }

 private:
  const Clock& clock_;
  const int64_t rate_;
  const int64_t burst_;
  mutable std::mutex mu_;
  bool started_ = false;
  MonoTime at_{};      // when tokens_ was last brought up to date
  double tokens_ = 0;  // below 0: bytes promised to callers still waiting
  int64_t counted_ = 0;
};

}  // namespace tarnwell
