// What a notification says, whatever carries it: a finished run, a job whose backups stopped (and its
// return), or a test. Texts are redacted when the event is made, so no channel can leak what they hid.
#pragma once

#include <cctz/time_zone.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "history/run_record.h"

namespace tarnwell::notify {

enum class Kind { run, alarm, alarm_cleared, test };
std::string_view KindName(Kind k);  // "run", "alarm", "alarm_cleared", "test"

inline constexpr size_t kLogTailLines = 15;

struct Event {
  Kind kind = Kind::run;
  std::string job_id{};
  std::string job_name{};
  std::string customer{};
  std::string status{};  // "success", "failure", "alarm", "ok" (alarm cleared) or "test"
  std::string run_id{};
  std::optional<SysTime> started_at{};
  std::optional<SysTime> finished_at{};
  int64_t size = 0;
  std::string key{};
  std::string error{};
  std::vector<std::string> log_tail{};
  int64_t alarm_after_hours = 0;
  std::optional<SysTime> last_success_at{};
  SysTime at{};  // when the event was made
};

// A finished run: the record when there is one, else what the failure says.
Event FromRun(const config::File& cfg, const std::string& jobID, const history::RunRecord* rec,
              const Error* runErr, SysTime now);
// A job overdue (cleared = false) or back to a success (cleared = true).
Event ForAlarm(const config::BackupJob& job, std::optional<SysTime> lastSuccess, bool cleared, SysTime now);
Event ForTest(SysTime now);

// The last non-blank lines of a log, each redacted.
std::vector<std::string> LogTail(std::string_view log, size_t lines);

// The texts of an e-mail (Portuguese), with times in the given zone.
std::string Subject(const Event& e);
std::string Body(const Event& e, const cctz::time_zone& zone);
// The webhook's JSON document (the README documents its members).
std::string PayloadJSON(const Event& e);


}  // namespace tarnwell::notify
