// One backup run as the history stores it and as the pages receive it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/timefmt.h"

namespace tarnwell::history {

// The "zero time": a run that has not ended. Written as 0001-01-01T00:00:00Z, stored as NULL.
inline constexpr SysTime kZeroTime = SysTime::min();
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
inline bool IsZero(SysTime t) {
  return t == kZeroTime;
}

// Where a run stands. The history, the pages and the logs use its text (StatusText).
enum class RunStatus {
  Running,
  Success,
  Failed,        // a step other than these below, or a process that ended mid-run
  FailedGbak,    // gbak could not be run or failed
  FailedVerify,  // the restore test of the .fbk failed
  FailedUpload,  // the destination could not be opened, written or confirmed
  Cancelled,     // the user stopped it: no copy was made, and nothing went wrong (older versions read "failed")
  Partial,       // the copy reached some of the job's destinations and not others; those saved stay
};

// "running", "success", "failed", "failed_gbak", "failed_verify", "failed_upload", "cancelled", "partial".
std::string_view StatusText(RunStatus s);
// The inverse; nothing for a text that is none of them.
std::optional<RunStatus> ParseRunStatus(std::string_view text);
std::ostream& operator<<(std::ostream& os, RunStatus s);

struct RunRecord;
// Whether the run's copy is at the job's main destination: a success, or a partial run that saved it there.
bool HasCopy(const RunRecord& r);

struct RunRecord {
  std::string id{};
  std::string job_id{};
  SysTime started_at = kZeroTime;
  SysTime finished_at = kZeroTime;
  RunStatus status = RunStatus::Running;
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
  // What that test's restore gave back per table, as a JSON object like tables ("" when none).
  std::string deep_check_tables{};
  // The SHA-256 of the stored copy's bytes (hex), whatever tag the destination gives it ("" before this
  // was kept): a download is checked against it.
  std::string sha256{};
  // The error's common cause in a sentence for people (no space, no permission…), told by the run from
  // the error's kinds; "" when none fits and the error's own text stands.
  std::string hint{};
  // When retention deleted the stored copy (zero while it is kept): nothing is left to restore or test.
  SysTime copy_removed_at = kZeroTime;
  // An incremental backup's level (-1: a whole gbak backup), its nbackup GUID and the GUID of the copy it
  // builds on (the newest of the level below; "" for level 0).
  int level = -1;
  std::string nbk_guid{};
  std::string nbk_parent{};

  bool operator==(const RunRecord&) const = default;
};

// RFC 3339 with the fraction trimmed (none when zero); the zero time gives kZeroTimeText.
std::string FormatRunTime(SysTime t);
// The inverse; the zero-time text and anything unreadable give the zero time.
SysTime ParseRunTime(std::string_view text);

// Empty fields are left out, except finished_at, which is always written.
void to_json(nlohmann::json& j, const RunRecord& r);
void from_json(const nlohmann::json& j, RunRecord& r);

}  // namespace tarnwell::history
