/*
 * Turns a profile's KB/s into bytes per second, so 500 becomes 512000, and represents an absent
 * limit as 0 or null.
 */
#include "storage/rates.h"

namespace tarnwell::storage {

Rates RatesOf(const config::CloudProfile& profile) {
  auto bytes = [](int64_t kbps) { return kbps > 0 ? kbps * kBytesPerKB : 0; };
  return {bytes(profile.max_upload_kbps), bytes(profile.max_download_kbps)};
}

std::unique_ptr<RateLimit> LimitFor(const Clock& clock, int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return nullptr;
  return std::make_unique<RateLimit>(clock, bytesPerSecond);
}

}  // namespace tarnwell::storage
