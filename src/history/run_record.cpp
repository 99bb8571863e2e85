/*
 * Turns run records into JSON and back, and gives run statuses and times the text forms that the
 * SQLite store also uses. The two JSON functions depend on each other: the writer drops values
 * equal to a default, and the reader starts from a default record, so what was dropped comes back
 * unchanged. Reading does not fail on a missing or mistyped field; it keeps the default, or for an
 * unreadable status takes Failed.
 */
#include "history/run_record.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace tarnwell::history {

namespace {
// Serves both directions, so a status added to the enum must be added here too; otherwise it is
// written as "failed" and read back as Failed.
constexpr std::pair<RunStatus, std::string_view> kStatusTexts[] = {
    {RunStatus::Running, "running"},           {RunStatus::Success, "success"},
    {RunStatus::Failed, "failed"},             {RunStatus::FailedGbak, "failed_gbak"},
    {RunStatus::FailedVerify, "failed_verify"}, {RunStatus::FailedUpload, "failed_upload"},
    {RunStatus::Cancelled, "cancelled"},       {RunStatus::Partial, "partial"},
};
}  // namespace

// A partial run may have missed the main destination, which is why the key is tested as well. A
// later removal is not considered: copy_removed_at is not looked at.
bool HasCopy(const RunRecord& r) {
  return (r.status == RunStatus::Success || r.status == RunStatus::Partial) && !r.remote_key.empty();
}

std::string_view StatusText(RunStatus s) {
  for (const auto& [v, text] : kStatusTexts) {
    if (v == s) return text;
  }
  return "failed";
}

// The match is exact, case included: "Success" gives nothing.
std::optional<RunStatus> ParseRunStatus(std::string_view text) {
  for (const auto& [v, t] : kStatusTexts) {
    if (t == text) return v;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, RunStatus s) { return os << StatusText(s); }

std::string FormatRunTime(SysTime t) {
  // The zero time is SysTime::min(), not the instant its text names, so it has to be caught before
  // formatting.
  if (IsZero(t)) return std::string(kZeroTimeText);
  return FormatRFC3339Nano(t);
}

SysTime ParseRunTime(std::string_view text) {
  // Tested before parsing because the zero text is itself well-formed RFC 3339 and has to map to
  // kZeroTime exactly for IsZero to hold.
  if (text.empty() || text == kZeroTimeText) return kZeroTime;
  auto t = ParseRFC3339(text);
  return t ? *t : kZeroTime;
}

void to_json(nlohmann::json& j, const RunRecord& r) {
  j = nlohmann::json::object();
  j["id"] = r.id;
  j["job_id"] = r.job_id;
  j["started_at"] = FormatRunTime(r.started_at);
  j["finished_at"] = FormatRunTime(r.finished_at);
  j["status"] = StatusText(r.status);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // Zero is left out, so a gbak_exit of 0 is absent from the JSON and is read back as 0.
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("local_path", r.local_path);
  text("remote_key", r.remote_key);
  number("size", r.size);
  text("checksum", r.checksum);
  number("gbak_exit", r.gbak_exit);
  number("upload_ms", r.upload_ms);
  text("error", r.error);
  text("log", r.log);
  text("kind", r.kind);
  text("source_run", r.source_run);
  text("tables", r.tables);
  text("deep_check", r.deep_check);
  if (!IsZero(r.deep_check_at)) j["deep_check_at"] = FormatRunTime(r.deep_check_at);
  text("deep_check_error", r.deep_check_error);
  text("deep_check_tables", r.deep_check_tables);
  text("sha256", r.sha256);
  text("hint", r.hint);
  if (!IsZero(r.copy_removed_at)) j["copy_removed_at"] = FormatRunTime(r.copy_removed_at);
  // Does not use number(), which would drop level 0, a real incremental level. Only the default -1
  // is left out.
  if (r.level >= 0) j["level"] = r.level;
  text("nbk_guid", r.nbk_guid);
  text("nbk_parent", r.nbk_parent);
}

void from_json(const nlohmann::json& j, RunRecord& r) {
  r = RunRecord{};
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  // Takes the type from the field, so it serves both int and int64_t. A fraction is cut: 3.7 is
  // read as 3.
  auto number = [&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && it->is_number()) out = it->get<std::decay_t<decltype(out)>>();
  };
  std::string started, finished;
  text("id", r.id);
  text("job_id", r.job_id);
  text("started_at", started);
  text("finished_at", finished);
  r.started_at = ParseRunTime(started);
  r.finished_at = ParseRunTime(finished);
  std::string status;
  text("status", status);
  // A record whose status cannot be read never passes for a good one.
  r.status = ParseRunStatus(status).value_or(RunStatus::Failed);
  text("local_path", r.local_path);
  text("remote_key", r.remote_key);
  number("size", r.size);
  text("checksum", r.checksum);
  number("gbak_exit", r.gbak_exit);
  number("upload_ms", r.upload_ms);
  text("error", r.error);
  text("log", r.log);
  text("kind", r.kind);
  text("source_run", r.source_run);
  text("tables", r.tables);
  text("deep_check", r.deep_check);
  std::string checkedAt;
  text("deep_check_at", checkedAt);
  r.deep_check_at = ParseRunTime(checkedAt);
  text("deep_check_error", r.deep_check_error);
  text("deep_check_tables", r.deep_check_tables);
  text("sha256", r.sha256);
  text("hint", r.hint);
  std::string removedAt;
  text("copy_removed_at", removedAt);
  r.copy_removed_at = ParseRunTime(removedAt);
  // Without the key, level stays -1 from the fresh record, so a whole backup is not mistaken for
  // level 0.
  number("level", r.level);
  text("nbk_guid", r.nbk_guid);
  text("nbk_parent", r.nbk_parent);
}

}  // namespace tarnwell::history
