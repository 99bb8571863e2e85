// One backup run as the history stores it and as the pages receive it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/timefmt.h"

namespace tarnwell::jobs {

// The "zero time": a run that has not ended. Written as 0001-01-01T00:00:00Z, stored as NULL.
inline constexpr SysTime kZeroTime = SysTime::min();
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
inline bool IsZero(SysTime t) {
  return t == kZeroTime;
}

struct RunRecord {
  std::string id{};
  std::string job_id{};
  SysTime started_at = kZeroTime;
  SysTime finished_at = kZeroTime;
  std::string status{};
  std::string local_path{};
  std::string remote_key{};
  int64_t size = 0;
  std::string checksum{};
  int gbak_exit = 0;
  int64_t upload_ms = 0;
  std::string error{};
  std::string log{};
  // "" for a backup; "restore" for a restore of another run (source_run).
  std::string kind{};
  std::string source_run{};
  // Record counts per table as gbak reported them, as a JSON object ("" when gbak said none).
  std::string tables{};
  // The last test of the stored copy itself: "ok" or "failed" ("" when never tested), when, and why not.
  std::string deep_check{};
  SysTime deep_check_at = kZeroTime;
  std::string deep_check_error{};

  bool operator==(const RunRecord&) const = default;
};

// RFC 3339 with the fraction trimmed (none when zero); the zero time gives kZeroTimeText.
std::string FormatRunTime(SysTime t);
// The inverse; the zero-time text and anything unreadable give the zero time.
SysTime ParseRunTime(std::string_view text);

// Empty fields are left out, except finished_at, which is always written.
void to_json(nlohmann::json& j, const RunRecord& r);
void from_json(const nlohmann::json& j, RunRecord& r);

}  // namespace tarnwell::jobs
