// How fast a destination may move bytes each way, as its profile says, and the limit one transfer shares
// among its parallel parts.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/ratelimit.h"
#include "config/config.h"

namespace tarnwell::storage {

inline constexpr int64_t kBytesPerKB = 1024;

struct Rates {
  int64_t upload = 0;  // bytes per second; 0: no limit
  int64_t download = 0;
  bool operator==(const Rates&) const = default;
};

// The profile's KB/s as bytes per second; a value below 1 is no limit.
Rates RatesOf(const config::CloudProfile& profile);

// A fresh limit for one transfer at bytesPerSecond, or null when that is no limit.
std::unique_ptr<RateLimit> LimitFor(const Clock& clock, int64_t bytesPerSecond);

}  // namespace tarnwell::storage
