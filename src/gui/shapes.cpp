// What the pages send and receive, as JSON: the keys are the pages' own.
#include "gui/shapes.h"

#include "backup/hint.h"
#include "gui/bridge.h"

using nlohmann::json;

namespace tarnwell::app {

void to_json(json& j, const TestResult& v) {
  j = {{"ok", v.ok}, {"title", v.title}, {"message", v.message}, {"hint", v.hint}, {"log", v.log}};
}
// Tells the pages only whether each secret is stored; the secrets themselves are not part of the
// shape.
void to_json(json& j, const SecretStatus& v) {
  j = {{"has_password", v.has_password},
       {"has_access_key", v.has_access_key},
       {"has_secret_key", v.has_secret_key},
       {"has_archive_password", v.has_archive_password}};
}
void to_json(json& j, const CopyEntry& v) {
  // CopiesJSON writes a list as text, so a list of one is written, parsed back and its only
  // element taken. This keeps a single copy in the same shape as in a list, with no second set of
  // keys to maintain.
  j = json::parse(CopiesJSON({v}))[0];
}

void to_json(json& j, const DownloadTicket& v) { j = {{"ticket", v.ticket}, {"name", v.name}, {"size", v.size}}; }

void to_json(json& j, const FolderListing& v) {
  // Starts as an explicit array because a default json is null: an empty folder must reach the
  // page as [], not null. The other lists built in this file start the same way.
  json entries = json::array();
  for (const auto& e : v.entries) entries.push_back({{"name", e.name}, {"path", e.path}, {"dir", e.dir}});
  j = {{"path", v.path}, {"parent", v.parent}, {"entries", entries}};
}
// The keys are more specific than the field names: removed is sent as secrets_removed and error as
// secret_error.
void to_json(json& j, const SecretsForgotten& v) {
  j = {{"secrets_removed", v.removed}, {"secret_error", v.error}};
}
void to_json(json& j, const MailStatus& v) {
  j = {{"enabled", v.enabled}, {"emails", v.emails}, {"has_token", v.has_token}};
}
}  // namespace tarnwell::app

namespace tarnwell::backup {

void to_json(json& j, const LiveStatus& v) {
  j = {{"stage", v.stage}, {"percent", v.percent}, {"message", v.message}, {"run_id", v.run_id},
       {"job_id", v.job_id}, {"log", v.log},         {"status", v.status},   {"active", v.active}};
}

// kept_by names the rules that keep a copy ("newest", "daily", "weekly", "monthly", "yearly", "no_rule");
// a copy kept by none is deleted.
void to_json(json& j, const RetentionView& v) {
  // Each copy is flattened: the stored object's key, size and time sit beside the verdict and the
  // rules behind it, so the page needs no nested lookup.
  json copies = json::array();
  for (const auto& c : v.copies) {
    copies.push_back({{"key", c.object.key},
                      {"size", c.object.size},
                      {"modified", c.object.last_modified},
                      {"keep", c.Keeps()},
                      {"kept_by", storage::KeptByNames(c.kept_by)}});
  }
  j = {{"timed", v.timed}, {"folder", v.folder}, {"zone", v.zone}, {"rules", v.rules}, {"copies", copies}};
}
}  // namespace tarnwell::backup

namespace tarnwell::platform {

void to_json(json& j, const AutostartStatus& v) {
  j = {{"supported", v.Supported},
       {"enabled", v.Enabled},
       {"start_minimized", v.StartMinimized},
       {"executable_path", v.ExecutablePath}};
  // The key is absent when there is no message, so a reader must test for it and not expect "".
  if (!v.Message.empty()) j["message"] = v.Message;
}

}  // namespace tarnwell::platform

namespace tarnwell::app {

void to_json(json& j, const NotificationsView& v) {
  json hooks = json::array();
  // One object per webhook in the order of the list, since position is the only link between the
  // two: {true, false} gives [{"has_secret":true},{"has_secret":false}].
  for (bool has : v.webhook_has_secret) hooks.push_back({{"has_secret", has}});
  j = {{"notifications", v.notifications},
       {"has_smtp_password", v.has_smtp_password},
       {"webhooks", hooks},
       {"relay_available", v.relay_available}};
}

void to_json(json& j, const ScheduleTimes& v) { j = {{"times", v.times}, {"zone", v.zone}}; }

void to_json(json& j, const SchedulerStatus& v) {
  json skipped = json::array();
  for (const auto& s : v.skipped) skipped.push_back({{"job_id", s.job_id}, {"error", s.error}});
  j = {{"running", v.running}, {"job_count", v.job_count}, {"supported", v.supported}, {"message", v.message},
       {"shell", v.shell},     {"skipped", skipped},         {"problems", v.problems},
       {"timezone", v.timezone}};
}
// Keys that are absent keep the defaults set by the reset. JSON that is not an object has no keys
// for contains to find, so it gives a wholly default input and no error.
void from_json(const json& j, FirebirdSaveInput& v) {
  v = {};
  if (j.contains("profile")) j.at("profile").get_to(v.profile);
  // Null counts as left out, "" is assigned like other text, and a non-string throws. The is_new
  // test below differs: a value of the wrong type is ignored there.
  if (j.contains("password") && !j.at("password").is_null()) v.password = j.at("password").get<std::string>();
  if (j.contains("is_new") && j.at("is_new").is_boolean()) v.is_new = j.at("is_new").get<bool>();
}
void from_json(const json& j, CloudSaveInput& v) {
  v = {};
  if (j.contains("profile")) j.at("profile").get_to(v.profile);
  // The two keys are read independently, so a page may send one without the other.
  if (j.contains("access_key") && !j.at("access_key").is_null()) v.access_key = j.at("access_key").get<std::string>();
  if (j.contains("secret_key") && !j.at("secret_key").is_null()) v.secret_key = j.at("secret_key").get<std::string>();
  if (j.contains("is_new") && j.at("is_new").is_boolean()) v.is_new = j.at("is_new").get<bool>();
}
void from_json(const json& j, JobSaveInput& v) {
  v = {};
  if (j.contains("job")) j.at("job").get_to(v.job);
  if (j.contains("archive_password") && !j.at("archive_password").is_null()) {
    v.archive_password = j.at("archive_password").get<std::string>();
  }
  // Null is ignored but another non-boolean throws. Both a new password and this flag can arrive
  // together; both are passed on, and which one wins is not decided here.
  if (j.contains("clear_archive_password") && !j.at("clear_archive_password").is_null()) {
    v.clear_archive_password = j.at("clear_archive_password").get<bool>();
  }
  if (j.contains("is_new") && j.at("is_new").is_boolean()) v.is_new = j.at("is_new").get<bool>();
}

void from_json(const json& j, RestoreInput& v) {
  v = {};
  // Takes a key only when it holds a string; otherwise the default stays and nothing throws.
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("run_id", v.run_id);
  text("dest", v.dest);
  text("key", v.key);
  // The page sends these flat beside run_id, but they belong to the nested options of the restore.
  text("target", v.options.target);
  text("archive_password", v.options.archive_password);
  if (auto it = j.find("replace"); it != j.end() && it->is_boolean()) v.options.replace = it->get<bool>();
  // Only whole numbers count: 8192 is taken, while 8192.5 or "8192" leaves the default.
  if (auto it = j.find("page_size"); it != j.end() && it->is_number_integer()) v.options.page_size = it->get<int64_t>();
}

void from_json(const json& j, NotificationsInput& v) {
  v = {};
  if (j.contains("notifications")) j.at("notifications").get_to(v.notifications);
  if (auto it = j.find("smtp_password"); it != j.end() && it->is_string()) v.smtp_password = it->get<std::string>();
  if (auto it = j.find("webhook_secrets"); it != j.end() && it->is_array()) {
    // An entry that is not a string still adds an empty one, so that positions hold: ["a", null,
    // "b"] becomes "a", "", "b", and the third secret stays third.
    for (const auto& s : *it) v.webhook_secrets.push_back(s.is_string() ? s.get<std::string>() : std::string());
  }
}

void from_json(const json& j, RetentionPreviewInput& v) {
  v = {};
  if (j.contains("job")) j.at("job").get_to(v.job);
  if (auto it = j.find("zip"); it != j.end() && it->is_boolean()) v.zip = it->get<bool>();
}

}  // namespace tarnwell::app

namespace tarnwell::gui {

namespace {
// The first match wins, so the order decides the name of an error that carries several kinds.
// ErrorStatus compares these texts, so a renamed kind must be changed there as well.
std::string_view kindName(const Error& e) {
  if (e.Find<kind::Invalid>()) return "invalid";
  if (e.Find<kind::NotFound>()) return "not_found";
  if (e.Find<kind::Busy>()) return "busy";
  if (IsCancelled(e)) return "cancelled";
  if (IsDeadline(e)) return "deadline";
  return "error";
}
}  // namespace

nlohmann::json ErrorJSON(const Error& e) {
  const auto* inv = e.Find<kind::Invalid>();
  // A refused value is told in the words of the step that judged it, without the callers' prefixes.
  const Error* said = &e;
  while (inv && said->Cause() && said->Cause()->Find<kind::Invalid>()) said = said->Cause();
  // A common cause (no space, a refused connection…) is said as a person acts on it; the text stays detail.
  if (!inv) {
    // Asked only for errors that are not refused values. The answer keeps the same four keys as
    // the one below, with field empty and the whole error text as detail.
    if (std::string hint = backup::Hint(e); !hint.empty()) {
      return {{"kind", kindName(e)}, {"field", ""}, {"message", hint}, {"detail", e.Text()}};
    }
  }
  // The root's text is sent as detail only when it adds something: for an error with no cause the
  // message and the root are the same text, and detail is "".
  const std::string& root = e.Root().Text();
  return {{"kind", kindName(e)},
          {"field", inv ? inv->field : ""},
          {"message", said->Text()},
          {"detail", root == said->Text() ? "" : root}};
}

// Cancelled and deadline errors share 500 with unknown ones; a page that must tell them apart has
// to read kind in ErrorJSON's answer.
int ErrorStatus(const Error& e) {
  std::string_view k = kindName(e);
  if (k == "invalid") return 400;
  if (k == "not_found") return 404;
  if (k == "busy") return 409;
  return 500;
}

}  // namespace tarnwell::gui
