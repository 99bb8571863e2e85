// The bridge's table: each method of the service by name, its positional arguments decoded from JSON.
#include "gui/service.h"

namespace tarnwell::gui {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The i-th argument, or the zero value when the page left it out.
template <class T>
T arg(const json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return T{};
  return args[i].get<T>();
}

template <class T>
Result<json> toJSON(Result<T> r) {
  if (!r) return Fail(r.error());
  return json(*r);
}

Result<json> done(Status st) {
  if (!st) return Fail(st.error());
  return NoValue();
}

}  // namespace

MethodTable BackupService::Methods() {
  MethodTable m;
  auto add = [&m](const char* name, Method f) { m[name] = std::move(f); };
  add("GetConfig", [this](const json&) -> Result<json> {
    auto f = GetConfig();
    if (!f) return Fail(f.error());
    return json(**f);
  });
  add("SaveAppSettings",
      [this](const json& a) { return done(SaveAppSettings(arg<config::AppSettings>(a, 0))); });
  add("ConfigPath", [this](const json&) -> Result<json> { return json(ConfigPath()); });
  add("AppVersion", [this](const json&) -> Result<json> { return json(AppVersion()); });
  add("CheckForUpdates", [this](const json&) -> Result<ordered_json> {
    auto r = CheckForUpdates();
    if (!r) return Fail(r.error());
    return ordered_json(*r);
  });
  add("ApplyUpdate", [this](const json&) { return done(ApplyUpdate()); });
  add("MaybeBackgroundUpdateCheck", [this](const json&) -> Result<ordered_json> {
    auto r = MaybeBackgroundUpdateCheck();
    if (!r) return Fail(r.error());
    if (!*r) return ordered_json(nullptr);
    return ordered_json(**r);
  });
  add("GetMailStatus", [this](const json&) { return toJSON(GetMailStatus()); });
  add("RegisterMail", [this](const json& a) { return toJSON(RegisterMail(arg<std::string>(a, 0))); });
  add("ConfirmMail",
      [this](const json& a) { return done(ConfirmMail(arg<std::string>(a, 0), arg<std::string>(a, 1))); });
  add("RemoveMail", [this](const json& a) { return done(RemoveMail(arg<std::string>(a, 0))); });

  add("GetNotifications", [this](const json&) -> Result<json> { return GetNotifications(); });
  add("SaveNotifications",
      [this](const json& a) { return done(SaveNotifications(arg<NotificationsInput>(a, 0))); });
  add("TestSmtp", [this](const json&) -> Result<json> { return json(TestSmtp()); });
  add("TestWebhook", [this](const json& a) -> Result<json> { return json(TestWebhook(arg<int64_t>(a, 0))); });
  add("GetAlarms", [this](const json&) -> Result<json> { return json(GetAlarms()); });

  add("ListFirebirdProfiles", [this](const json&) { return toJSON(ListFirebirdProfiles()); });
  add("SaveFirebirdProfile",
      [this](const json& a) { return done(SaveFirebirdProfile(arg<FirebirdSaveInput>(a, 0))); });
  add("DeleteFirebirdProfile",
      [this](const json& a) { return done(DeleteFirebirdProfile(arg<std::string>(a, 0))); });
  add("FirebirdSecretStatus",
      [this](const json& a) { return toJSON(FirebirdSecretStatus(arg<std::string>(a, 0))); });
  add("TestFirebird", [this](const json& a) -> Result<json> { return json(TestFirebird(arg<std::string>(a, 0))); });

  add("ListCloudProfiles", [this](const json&) { return toJSON(ListCloudProfiles()); });
  add("SaveCloudProfile", [this](const json& a) { return done(SaveCloudProfile(arg<CloudSaveInput>(a, 0))); });
  add("DeleteCloudProfile", [this](const json& a) { return done(DeleteCloudProfile(arg<std::string>(a, 0))); });
  add("CloudSecretStatus", [this](const json& a) { return toJSON(CloudSecretStatus(arg<std::string>(a, 0))); });
  add("TestCloud", [this](const json& a) -> Result<json> { return json(TestCloud(arg<std::string>(a, 0))); });
  add("GetAWSSetupLinks", [this](const json& a) -> Result<ordered_json> {
    return GetAWSSetupLinks(arg<std::string>(a, 0), arg<std::string>(a, 1), arg<std::string>(a, 2));
  });

  add("ListJobs", [this](const json&) { return toJSON(ListJobs()); });
  add("GetJob", [this](const json& a) { return toJSON(GetJob(arg<std::string>(a, 0))); });
  add("SaveJob", [this](const json& a) { return done(SaveJob(arg<JobSaveInput>(a, 0))); });
  add("DeleteJob", [this](const json& a) { return done(DeleteJob(arg<std::string>(a, 0))); });
  add("JobArchivePasswordStatus",
      [this](const json& a) { return toJSON(JobArchivePasswordStatus(arg<std::string>(a, 0))); });
  add("PathPreview", [this](const json& a) { return toJSON(PathPreview(arg<std::string>(a, 0))); });
  add("DefaultPathTemplate", [this](const json&) -> Result<json> { return json(DefaultPathTemplate()); });
  add("CronPresets", [this](const json&) -> Result<json> { return json(CronPresets()); });
  add("NextRuns", [this](const json& a) {
    return NextRuns(arg<std::string>(a, 0), static_cast<int>(arg<int64_t>(a, 1)), arg<std::string>(a, 2));
  });

  add("RunJob", [this](const json& a) { return toJSON(RunJob(arg<std::string>(a, 0))); });
  add("CancelRun", [this](const json& a) { return done(CancelRun(arg<std::string>(a, 0))); });
  add("GetProgress", [this](const json&) -> Result<json> { return json(GetProgress()); });
  add("GetRun", [this](const json& a) { return toJSON(GetRun(arg<std::string>(a, 0))); });
  add("ListRuns", [this](const json& a) {
    return toJSON(ListRuns(arg<std::string>(a, 0), static_cast<int>(arg<int64_t>(a, 1))));
  });
  add("VerifyRun", [this](const json& a) { return done(VerifyRun(arg<std::string>(a, 0))); });
  add("RestoreRun", [this](const json& a) { return toJSON(RestoreRun(arg<RestoreInput>(a, 0))); });
  add("DeepCheckRun", [this](const json& a) {
    return toJSON(DeepCheckRun(arg<std::string>(a, 0), a.size() > 1 && a[1].is_string() ? a[1].get<std::string>() : ""));
  });
  add("GetSchedulerStatus", [this](const json&) -> Result<json> { return json(GetSchedulerStatus()); });

  add("GetAutostartStatus", [this](const json&) -> Result<json> { return GetAutostartStatus(); });
  add("PickDatabaseFile", [this](const json& a) { return toJSON(PickDatabaseFile(arg<std::string>(a, 0))); });
  add("PickGbakFile", [this](const json& a) { return toJSON(PickGbakFile(arg<std::string>(a, 0))); });
  add("PickExecutable", [this](const json& a) { return toJSON(PickExecutable(arg<std::string>(a, 0))); });
  add("PickBackupFolder", [this](const json& a) { return toJSON(PickBackupFolder(arg<std::string>(a, 0))); });
  return m;
}

}  // namespace tarnwell::gui
