#include "base/throughput.h"

#include "base/strings.h"

namespace tarnwell {

namespace {

constexpr auto kWindow = std::chrono::seconds(5);
// Less than this tells the burst a limit lets through at the start, not the line's speed.
constexpr double kShortestSpan = 1.0;

}  // namespace

std::optional<int64_t> Throughput::At(int pct) {
  if (size_ <= 0) return std::nullopt;
  const Reading now{clock_.Mono(), size_ * pct / 100};
  std::lock_guard lock(mu_);
  seen_.push_back(now);
  // The oldest reading kept is the last one from before the window, so a slow percent still has a span.
  while (seen_.size() > 2 && now.at - seen_[1].at >= kWindow) seen_.pop_front();
  const Reading& first = seen_.front();
  const double seconds = std::chrono::duration<double>(now.at - first.at).count();
  if (seconds < kShortestSpan || now.bytes < first.bytes) return std::nullopt;
  return int64_t(double(now.bytes - first.bytes) / seconds);
}

std::string HumanRate(int64_t bytesPerSecond) {
  return HumanSize(bytesPerSecond) + "/s";
}

}  // namespace tarnwell
