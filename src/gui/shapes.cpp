// What the pages send and receive, as JSON: the keys are the pages' own.
#include "gui/shapes.h"

using nlohmann::json;

namespace tarnwell::app {

void to_json(json& j, const TestResult& v) {
  j = {{"ok", v.OK}, {"title", v.Title}, {"message", v.Message}, {"hint", v.Hint}, {"log", v.Log}};
}
void to_json(json& j, const SecretStatus& v) {
  j = {{"has_password", v.HasPassword},
       {"has_access_key", v.HasAccessKey},
       {"has_secret_key", v.HasSecretKey},
       {"has_archive_password", v.HasArchivePassword}};
}
void to_json(json& j, const MailStatus& v) {
  j = {{"enabled", v.Enabled}, {"emails", v.Emails}, {"has_token", v.HasToken}};
}
}  // namespace tarnwell::app

namespace tarnwell::backup {

void to_json(json& j, const LiveStatus& v) {
  j = {{"stage", v.Stage}, {"percent", v.Percent}, {"message", v.Message}, {"run_id", v.RunID},
       {"job_id", v.JobID}, {"log", v.Log},         {"status", v.Status},   {"active", v.Active}};
}
}  // namespace tarnwell::backup

namespace tarnwell::app {

void to_json(json& j, const SchedulerStatus& v) {
  json skipped = json::array();
  for (const auto& s : v.Skipped) skipped.push_back({{"job_id", s.job_id}, {"error", s.error}});
  j = {{"running", v.Running}, {"job_count", v.JobCount}, {"supported", v.Supported}, {"message", v.Message},
       {"skipped", skipped}};
}
void from_json(const json& j, FirebirdSaveInput& v) {
  v = {};
  if (j.contains("profile")) j.at("profile").get_to(v.Profile);
  if (j.contains("password") && !j.at("password").is_null()) v.Password = j.at("password").get<std::string>();
  if (j.contains("is_new") && j.at("is_new").is_boolean()) v.IsNew = j.at("is_new").get<bool>();
}
void from_json(const json& j, CloudSaveInput& v) {
  v = {};
  if (j.contains("profile")) j.at("profile").get_to(v.Profile);
  if (j.contains("access_key") && !j.at("access_key").is_null()) v.AccessKey = j.at("access_key").get<std::string>();
  if (j.contains("secret_key") && !j.at("secret_key").is_null()) v.SecretKey = j.at("secret_key").get<std::string>();
  if (j.contains("is_new") && j.at("is_new").is_boolean()) v.IsNew = j.at("is_new").get<bool>();
}
void from_json(const json& j, JobSaveInput& v) {
  v = {};
  if (j.contains("job")) j.at("job").get_to(v.Job);
  if (j.contains("archive_password") && !j.at("archive_password").is_null()) {
    v.ArchivePassword = j.at("archive_password").get<std::string>();
  }
  if (j.contains("clear_archive_password") && !j.at("clear_archive_password").is_null()) {
    v.ClearArchivePassword = j.at("clear_archive_password").get<bool>();
  }
  if (j.contains("is_new") && j.at("is_new").is_boolean()) v.IsNew = j.at("is_new").get<bool>();
}

void from_json(const json& j, RestoreInput& v) {
  v = {};
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("run_id", v.RunID);
  text("target", v.Options.target);
  text("archive_password", v.Options.archive_password);
  if (auto it = j.find("replace"); it != j.end() && it->is_boolean()) v.Options.replace = it->get<bool>();
  if (auto it = j.find("page_size"); it != j.end() && it->is_number_integer()) v.Options.page_size = it->get<int64_t>();
}

void from_json(const json& j, NotificationsInput& v) {
  v = {};
  if (j.contains("notifications")) j.at("notifications").get_to(v.Notifications);
  if (auto it = j.find("smtp_password"); it != j.end() && it->is_string()) v.SmtpPassword = it->get<std::string>();
  if (auto it = j.find("webhook_secrets"); it != j.end() && it->is_array()) {
    for (const auto& s : *it) v.WebhookSecrets.push_back(s.is_string() ? s.get<std::string>() : std::string());
  }
}

}  // namespace tarnwell::app
