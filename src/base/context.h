// Cancellation and deadlines for operations that may take long (child processes, requests, waits).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tarnwell {

inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

// The kinds of a context's end, found anywhere in an error's chain: code asks for these, never the text.
struct Cancelled {};
struct DeadlineExceeded {};
Error CancelledError();  // "context canceled", kind Cancelled
Error DeadlineError();   // "context deadline exceeded", kind DeadlineExceeded
inline bool IsCancelled(const Error& e) { return e.Find<Cancelled>() != nullptr; }
inline bool IsDeadline(const Error& e) { return e.Find<DeadlineExceeded>() != nullptr; }

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that ends when this one ends or when Cancel is called on it.
  Context WithCancel() const;
  // A child that also ends, with "context deadline exceeded", at the deadline.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // Ends this context (and its children) with "context canceled". Harmless when already ended.
  void Cancel() const;
  // Ends it with "context deadline exceeded": for clocks that keep a time of their own.
  void Expire() const;

  bool Done() const;
  // Ended by Cancel (here or above), as opposed to a deadline.
  bool Cancelled() const;
  // Ok while running; "context canceled" or "context deadline exceeded" once ended.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context ends, for use with std::stop_callback.
  std::stop_token Token() const;

  // Sleeps for d or until the context ends; returns false when it ended first.
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tarnwell
