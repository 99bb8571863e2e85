/*
 * Supplies two clocks behind one interface: one forwards to the standard library's clocks and to
 * Context's own timers, the other keeps its readings in memory. In the second, Sleep and Advance
 * both go through move, which shifts the two readings together and then expires the contexts
 * registered by WithTimeout. One mutex guards the readings, the recorded sleeps and the pending
 * limits.
 */
#include "base/clock.h"

namespace tarnwell {
namespace {

class systemClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
  Context WithTimeout(const Context& ctx, std::chrono::nanoseconds d) const override {
    return ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime t) const override {
    // Waited on the steady clock, a minute at most, so a change of the wall clock is noticed soon.
    auto left = t - Now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    if (left > std::chrono::minutes(1)) left = std::chrono::minutes(1);
    cv.wait_for(lock, left);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<systemClock>();
  return c;
}

SysTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

MonoTime FakeClock::Mono() const {
  std::lock_guard lock(mu_);
  return mono_;
}

bool FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (ctx.Done()) return false;
  {
    // A scope of its own, because move locks mu_ again and std::mutex is not recursive.
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  move(d);
  // The move may have ended ctx itself: under a limit of 5 s, a Sleep of 10 s is recorded in full,
  // moves the clock 10 s and returns false.
  return !ctx.Done();
}

Context FakeClock::WithTimeout(const Context& ctx, std::chrono::nanoseconds d) const {
  Context c = ctx.WithCancel();
  // Pending limits are looked at in move alone, so one that is already due must end here.
  if (d <= std::chrono::nanoseconds::zero()) {
    c.Expire();
    return c;
  }
  std::lock_guard lock(mu_);
  limits_.push_back({mono_ + std::chrono::duration_cast<MonoTime::duration>(d), c});
  return c;
}

void FakeClock::move(std::chrono::nanoseconds d) const {
  std::vector<Context> ended;
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
    std::erase_if(limits_, [&](const limit& l) {
      // A limit equal to the new reading counts as passed.
      if (l.at > mono_) return false;
      ended.push_back(l.ctx);
      return true;
    });
  }
  for (const auto& c : ended) c.Expire();
}

void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime t) const {
  // Advance does not know the waiters, so they look again every millisecond.
  if (Now() >= t) return;
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

void FakeClock::Set(SysTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) { move(d); }

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace tarnwell
