/*
 * Computes capped waits between attempts: 1 s, 2 s, 4 s with factor 2.
 */
#include "base/retry.h"

namespace tarnwell {

std::chrono::nanoseconds RetryPolicy::WaitBefore(int n) const {
  auto wait = first_wait;
  for (int i = 2; i < n && wait < max_wait; ++i) wait *= factor;
  return wait < max_wait ? wait : max_wait;
}

}  // namespace tarnwell
