// Time, read through an object that tests replace where behaviour depends on it (schedules, windows,
// retries, daily checks, time limits, throttles).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"

namespace tarnwell {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // For lengths of time: never moves back when the wall clock is set.
  virtual MonoTime Mono() const = 0;
  // Sleeps for d by this clock; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
  // Blocks on cv (lock held) until t by this clock, a notification or a spurious wake-up; callers loop.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime t) const = 0;
  // A child of ctx that also ends, with "context deadline exceeded", once d has passed by this clock.
  virtual Context WithTimeout(const Context& ctx, std::chrono::nanoseconds d) const = 0;
};

// The system's real-time clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Sleep moves it forward at once and remembers the length,
// so waits can be checked without waiting; time limits end when Advance or Sleep passes them. Set moves
// the wall clock only, as a user setting the time would.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start) : now_(start) {}
  SysTime Now() const override;
  MonoTime Mono() const override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime t) const override;
  Context WithTimeout(const Context& ctx, std::chrono::nanoseconds d) const override;

  void Set(SysTime t);
  void Advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> Sleeps() const;

 private:
  struct limit {
    MonoTime at;
    Context ctx;
  };
  // Moves both readings on and ends the limits passed (outside the lock: ending runs callbacks).
  void move(std::chrono::nanoseconds d) const;

  mutable std::mutex mu_;
  mutable SysTime now_;
  mutable MonoTime mono_{};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  mutable std::vector<limit> limits_;
};

}  // namespace tarnwell
