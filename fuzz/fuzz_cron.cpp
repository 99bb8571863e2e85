// The cron parser on any text, and the next run times from a fixed instant: each after the one before,
// and, for the five-field form on UTC, each a minute the expression names.
#include <chrono>
#include <string>

#include "check.h"
#include "scheduler/cron.h"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return -1;  // an expression is one short line
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  auto parsed = scheduler::Parse(expr);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Text().empty(), "a refusal without a message");
    return 0;
  }
  const scheduler::Schedule& s = **parsed;
  const cctz::time_zone utc = cctz::utc_time_zone();
  // 2026-03-29 00:30:00 UTC: an hour before Europe's change to summer time.
  SysTime t = SysTime(std::chrono::seconds(1774744200));
  auto* fields = dynamic_cast<const scheduler::SpecSchedule*>(&s);
  auto* every = dynamic_cast<const scheduler::EverySchedule*>(&s);
  FUZZ_CHECK(fields || every, "an unknown schedule kind");
  for (int i = 0; i < 8; ++i) {
    auto next = s.Next(t, utc);
    if (!next) break;
    FUZZ_CHECK(*next > t, "a next time not after the time given");
    if (every) {
      FUZZ_CHECK(every->interval.count() >= 1, "an interval under one second");
      FUZZ_CHECK(*next - t <= every->interval, "an interval run later than its interval");
    }
    if (fields && !fields->zone) {
      cctz::civil_minute c(cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(*next), utc));
      FUZZ_CHECK(fields->Matches(c), "a next time the expression does not name");
      FUZZ_CHECK(std::chrono::time_point_cast<std::chrono::minutes>(*next) == *next, "a time off the minute");
    }
    t = *next;
  }
  return 0;
}
