/*
 * Meters bytes with a token balance that may go below zero, refilled from the monotonic time
 * elapsed at each Take. The accounting is done under the mutex and the waiting outside it, so a
 * later caller can add to the debt and gets a later due time.
 */
#include "base/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

constexpr int64_t kSmallestPiece = 1 << 10;

}  // namespace

RateLimit::RateLimit(const Clock& clock, int64_t bytesPerSecond)
    : clock_(clock), rate_(std::max<int64_t>(1, bytesPerSecond)), burst_(std::max<int64_t>(1, rate_ / 4)) {}

Status RateLimit::Take(const Context& ctx, int64_t n) {
  if (n <= 0) return Ok();
  MonoTime due;
  {
    std::lock_guard lock(mu_);
    MonoTime now = clock_.Mono();
    if (!started_) {
      started_ = true;
      at_ = now;
      tokens_ = double(burst_);
    }
    double idle = std::chrono::duration<double>(now - at_).count();
    tokens_ = std::min(double(burst_), tokens_ + idle * double(rate_));
    at_ = now;
    // At 1000 bytes a second the burst is 250: a first Take of 750 leaves -500 and waits 0.5 s,
    // and one of 500 at the same instant leaves -1000 and waits 1 s.
    tokens_ -= double(n);
    counted_ += n;
    if (tokens_ >= 0) return Ok();
    // The debt is paid off at the rate: this caller goes once the bytes before it and its own have.
    auto wait = std::chrono::nanoseconds(int64_t(std::ceil(-tokens_ / double(rate_) * 1e9)));
    due = now + std::chrono::duration_cast<MonoTime::duration>(wait);
  }
  for (MonoTime now = clock_.Mono(); now < due; now = clock_.Mono()) {
    if (!clock_.Sleep(ctx, due - now)) return Fail(ctx.Err().error());
  }
  return Ok();
}

size_t RateLimit::Piece(size_t max) const {
  int64_t piece = std::max(kSmallestPiece, rate_ / 8);
  return size_t(std::min<int64_t>(piece, int64_t(max)));
}

int64_t RateLimit::Counted() const {
  std::lock_guard lock(mu_);
  return counted_;
}

}  // namespace tarnwell
