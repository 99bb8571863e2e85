// The wall clock, read through an object that tests replace where behaviour depends on time
// (schedules, windows, retries, daily checks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"

namespace tarnwell {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // Sleeps for d by this clock; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
  // Blocks on cv (lock held) until t by this clock, a notification or a spurious wake-up; callers loop.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime t) const = 0;
};

// The system's real-time clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Sleep moves it forward at once and remembers the length,
// so waits can be checked without waiting.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start) : now_(start) {}
  SysTime Now() const override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime t) const override;

  void Set(SysTime t);
  void Advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> Sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable SysTime now_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace tarnwell
