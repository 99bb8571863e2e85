// Text forms of durations and instants used in logs, files and the history.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

using SysTime = std::chrono::system_clock::time_point;

// Unit notation rounded to the millisecond: 850ms, 12.3s, 1m2.345s, 2m0s, 1h0m0s, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 with whole seconds in the given zone ("Z" for UTC, else ±hh:mm).
std::string FormatRFC3339(SysTime t, const cctz::time_zone& tz = cctz::utc_time_zone());
// RFC 3339 with fractional seconds, trailing zeros dropped (no fraction when it is zero).
std::string FormatRFC3339Nano(SysTime t, const cctz::time_zone& tz = cctz::utc_time_zone());
// Reads either form; nullopt when the text is not RFC 3339 or names a time outside the clock's range
// (the years 1678 to 2261 are always inside).
std::optional<SysTime> ParseRFC3339(std::string_view text);

// YYYYMMDD_HHMMSS in the given zone.
std::string FormatStamp(SysTime t, const cctz::time_zone& tz);

// The computer's own zone.
cctz::time_zone LocalZone();
// The named zone, or nullopt when the system does not know the name.
std::optional<cctz::time_zone> LoadZone(const std::string& name);

}  // namespace tarnwell
