// Trying an operation again: one policy type (attempts, the waits between them, which failures are worth
// another try, what a cut wait answers) and one loop around the operation. Callers state their policy.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwell {

struct RetryPolicy {
  int attempts = 1;                          // in all; below 1 counts as 1
  std::chrono::nanoseconds first_wait{0};    // before the second attempt
  int factor = 2;                            // each further wait is the one before times this
  std::chrono::nanoseconds max_wait = std::chrono::hours(24 * 365);  // no wait grows past this
  // Whether a failure is worth another attempt; null: every one is.
  std::function<bool(const Error&)> retryable = nullptr;
  // Told before each further attempt (attempt is its number, from 2), for the log.
  std::function<void(int attempt, std::chrono::nanoseconds wait, const Error& last)> on_retry = nullptr;
  // When the context ends during a wait: true answers the context's error, false the last failure.
  bool end_says_context = true;

  // The wait before attempt n (n ≥ 2).
  std::chrono::nanoseconds WaitBefore(int n) const;
};

// Runs op(attempt) until it succeeds, a failure is not retryable, the attempts are spent or ctx ends;
// the waits are the clock's. Answers the last result.
template <class T>
Result<T> Retry(const Context& ctx, const Clock& clock, const RetryPolicy& p, const std::function<Result<T>(int)>& op) {
  const int attempts = p.attempts < 1 ? 1 : p.attempts;
  for (int n = 1;; ++n) {
    Result<T> r = op(n);
    if (r || n >= attempts) return r;
    if (p.retryable && !p.retryable(r.error())) return r;
    auto wait = p.WaitBefore(n + 1);
    if (p.on_retry) p.on_retry(n + 1, wait, r.error());
    if (!clock.Sleep(ctx, wait)) {
      if (p.end_says_context) return Fail(ctx.Err().error());
      return r;
    }
  }
}

inline Status RetryStatus(const Context& ctx, const Clock& clock, const RetryPolicy& p,
                          const std::function<Status(int)>& op) {
  return Retry<void>(ctx, clock, p, op);
}

}  // namespace tarnwell
