/*
 * Converts durations and instants to text, and RFC 3339 text back to instants. The two RFC 3339
 * writers share offsetText, so a zone is written alike in both, while the parser reads the text
 * twice, first for a range check and then for the fraction.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <cmath>

namespace tarnwell {

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Round half away from zero to the millisecond, then print like the usual h/m/s notation.
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Adding 1 before negating keeps the lowest int64_t value from overflowing, as its magnitude has
  // no signed form.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  u = (u + 500'000) / 1'000'000 * 1'000'000;
  std::string sign = neg ? "-" : "";
  // Tested after rounding, so -400 microseconds gives "0s" without a sign, and 999.6ms goes on to
  // become "1s".
  if (u == 0) return "0s";
  if (u < 1'000'000'000ULL) return fmt::format("{}{}ms", sign, u / 1'000'000);
  uint64_t ms = (u / 1'000'000) % 1000;
  uint64_t secs = u / 1'000'000'000ULL;
  std::string frac;
  if (ms) {
    // Three digits keep the place value: 50 becomes ".050", then ".05". As ms is not zero, a digit
    // always stays.
    frac = fmt::format(".{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
  }
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h) return fmt::format("{}{}h{}m{}{}s", sign, h, m, s, frac);
  if (m) return fmt::format("{}{}m{}{}s", sign, m, s, frac);
  return fmt::format("{}{}{}s", sign, s, frac);
}

namespace {
std::string offsetText(const cctz::time_zone& tz, SysTime t) {
  // The offset is looked up for this instant, since daylight saving can change it within one zone.
  auto info = tz.lookup(std::chrono::time_point_cast<cctz::seconds>(t));
  int off = info.offset;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  // An offset of -12600 seconds gives "-03:30".
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}
}  // namespace

std::string FormatRFC3339(SysTime t, const cctz::time_zone& tz) {
  return cctz::format("%Y-%m-%dT%H:%M:%S", t, tz) + offsetText(tz, t);
}

std::string FormatRFC3339Nano(SysTime t, const cctz::time_zone& tz) {
  // Rounding down keeps the fraction positive before 1970: -0.25s becomes second -1 plus
  // 750000000ns, written ".75".
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string frac;
  if (ns) {
    frac = fmt::format(".{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  return cctz::format("%Y-%m-%dT%H:%M:%S", secs, tz) + frac + offsetText(tz, t);
}

std::optional<SysTime> ParseRFC3339(std::string_view text) {
  static constexpr const char* kFormat = "%Y-%m-%dT%H:%M:%E*S%Ez";
  std::string s(text);
  // cctz's %Ez takes "Z" as well as ±hh:mm; %E*S takes an optional fraction. Parsed to whole seconds
  // first: cctz converts to nanoseconds without a range check, and a year past 2262 (the clock's
  // range) would overflow.
  std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> secs;
  if (!cctz::parse(kFormat, s, cctz::utc_time_zone(), &secs)) return std::nullopt;
  // A second is kept free at both ends so that the fraction read next cannot pass the clock's
  // range.
  const auto first = std::chrono::ceil<std::chrono::seconds>(SysTime::min()) + std::chrono::seconds(1);
  const auto last = std::chrono::floor<std::chrono::seconds>(SysTime::max()) - std::chrono::seconds(1);
  if (secs < first || secs > last) return std::nullopt;
  std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> tp;
  if (!cctz::parse(kFormat, s, cctz::utc_time_zone(), &tp)) return std::nullopt;
  return std::chrono::time_point_cast<SysTime::duration>(tp);
}

std::string FormatStamp(SysTime t, const cctz::time_zone& tz) { return cctz::format("%Y%m%d_%H%M%S", t, tz); }

cctz::time_zone LocalZone() { return cctz::local_time_zone(); }

std::optional<cctz::time_zone> LoadZone(const std::string& name) {
  if (name.empty()) return std::nullopt;
  cctz::time_zone tz;
  if (!cctz::load_time_zone(name, &tz)) return std::nullopt;
  return tz;
}

}  // namespace tarnwell
