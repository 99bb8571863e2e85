// The bridge's table: each method of the service by name, its positional arguments decoded from JSON.
#include "gui/methods.h"

#include "config/rules.h"
#include "gui/shapes.h"

namespace tarnwell::gui {

using nlohmann::json;
using nlohmann::ordered_json;
using app::CloudSaveInput;
using app::FirebirdSaveInput;
using app::JobSaveInput;
using app::NotificationsInput;
using app::RestoreInput;

namespace {

// The i-th argument, or the zero value when the page left it out.
template <class T>
T arg(const json& args, size_t i) {
  // An argument list that is not an array, an index past its end and a JSON null all count as left
  // out. With ["a"], i = 0 gives "a" and i = 1 gives T{}, so the service sees "", 0 or a
  // default-built input struct and decides itself what that means.
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return T{};
  // A value that is there but has the wrong type, such as the number 5 where a string is wanted,
  // makes get throw the JSON library's type_error. Nothing here catches it, so it reaches whoever
  // calls the method. Input structs are decoded by their from_json in shapes.cpp, which have their
  // own rules for missing keys.
  return args[i].get<T>();
}

// For service calls that give a value or an error. The error goes on unchanged, with its kinds,
// and the value is converted by the to_json of its own type, so a new result type needs one before
// it can be used here.
template <class T>
Result<json> toJSON(Result<T> r) {
  if (!r) return Fail(r.error());
  return json(*r);
}

// For service calls that only succeed or fail: success becomes NoValue(), which gives these
// methods the same result type as those that return data.
Result<json> done(Status st) {
  if (!st) return Fail(st.error());
  return NoValue();
}

}  // namespace

// Fills the table in one pass and returns it by value. The names are what the pages call and the
// positions given to arg are their argument order, so changing either here means changing the
// pages too.
MethodTable Methods(app::Service& svc) {
  MethodTable m;
  // Assigns by key, so adding a name a second time replaces the first entry without an error.
  auto add = [&m](const char* name, Method f) { m[name] = std::move(f); };
  // Written out instead of using toJSON because the Result holds something that must itself be
  // dereferenced: the first star opens the Result, the second reaches the configuration.
  add("GetConfig", [&svc](const json&) -> Result<json> {
    auto f = svc.GetConfig();
    if (!f) return Fail(f.error());
    return json(**f);
  });
  add("SaveAppSettings",
      [&svc](const json& a) { return done(svc.SaveAppSettings(arg<config::AppSettings>(a, 0))); });
  // The rules come from the config code alone, so this is an entry that captures no service.
  add("FieldRules", [](const json&) -> Result<json> { return config::RulesJSON(); });
  add("ConfigPath", [&svc](const json&) -> Result<json> { return json(svc.ConfigPath()); });
  add("AppVersion", [&svc](const json&) -> Result<json> { return json(svc.AppVersion()); });
  // ordered_json keeps keys in the order they were inserted, while plain json sorts them by name.
  // toJSON would give the sorted kind, so the error check is repeated here.
  add("CheckForUpdates", [&svc](const json&) -> Result<ordered_json> {
    auto r = svc.CheckForUpdates();
    if (!r) return Fail(r.error());
    return ordered_json(*r);
  });
  add("ApplyUpdate", [&svc](const json&) { return done(svc.ApplyUpdate()); });
  add("MaybeBackgroundUpdateCheck", [&svc](const json&) -> Result<ordered_json> {
    auto r = svc.MaybeBackgroundUpdateCheck();
    if (!r) return Fail(r.error());
    // Three outcomes are kept apart: a failed check is an error, a call that succeeded with
    // nothing to report is null, and otherwise the result itself is sent. Without this test the
    // second star would open an empty value.
    if (!*r) return ordered_json(nullptr);
    return ordered_json(**r);
  });
  add("GetMailStatus", [&svc](const json&) { return toJSON(svc.GetMailStatus()); });
  add("RegisterMail", [&svc](const json& a) { return toJSON(svc.RegisterMail(arg<std::string>(a, 0))); });
  add("ConfirmMail",
      [&svc](const json& a) { return done(svc.ConfirmMail(arg<std::string>(a, 0), arg<std::string>(a, 1))); });
  add("RemoveMail", [&svc](const json& a) { return done(svc.RemoveMail(arg<std::string>(a, 0))); });

  add("GetNotifications", [&svc](const json&) -> Result<json> { return json(svc.GetNotifications()); });
  add("SaveNotifications",
      [&svc](const json& a) { return done(svc.SaveNotifications(arg<NotificationsInput>(a, 0))); });
  // The test calls wrapped directly in json return a plain value, not a Result. Whatever they have
  // to report, a failed test included, travels inside that value and not as an error of the
  // method.
  add("TestSmtp", [&svc](const json&) -> Result<json> { return json(svc.TestSmtp()); });
  add("TestSmtpForm", [&svc](const json& a) -> Result<json> { return json(svc.TestSmtpForm(arg<app::NotificationsInput>(a, 0))); });
  add("TestWebhook", [&svc](const json& a) -> Result<json> { return json(svc.TestWebhook(arg<int64_t>(a, 0))); });
  add("GetAlarms", [&svc](const json&) -> Result<json> { return json(svc.GetAlarms()); });

  add("ListFirebirdProfiles", [&svc](const json&) { return toJSON(svc.ListFirebirdProfiles()); });
  add("SaveFirebirdProfile",
      [&svc](const json& a) { return done(svc.SaveFirebirdProfile(arg<FirebirdSaveInput>(a, 0))); });
  // Deleting a profile answers with a value, so it goes through toJSON; DeleteJob below has only
  // success or failure to tell.
  add("DeleteFirebirdProfile",
      [&svc](const json& a) { return toJSON(svc.DeleteFirebirdProfile(arg<std::string>(a, 0))); });
  add("FirebirdSecretStatus",
      [&svc](const json& a) { return toJSON(svc.FirebirdSecretStatus(arg<std::string>(a, 0))); });
  add("TestFirebird", [&svc](const json& a) -> Result<json> { return json(svc.TestFirebird(arg<std::string>(a, 0))); });
  add("TestFirebirdForm", [&svc](const json& a) { return toJSON(svc.TestFirebirdForm(arg<FirebirdSaveInput>(a, 0))); });

  add("ListCloudProfiles", [&svc](const json&) { return toJSON(svc.ListCloudProfiles()); });
  add("SaveCloudProfile", [&svc](const json& a) { return done(svc.SaveCloudProfile(arg<CloudSaveInput>(a, 0))); });
  add("DeleteCloudProfile", [&svc](const json& a) { return toJSON(svc.DeleteCloudProfile(arg<std::string>(a, 0))); });
  add("CloudSecretStatus", [&svc](const json& a) { return toJSON(svc.CloudSecretStatus(arg<std::string>(a, 0))); });
  add("TestCloud", [&svc](const json& a) -> Result<json> { return json(svc.TestCloud(arg<std::string>(a, 0))); });
  add("TestCloudForm", [&svc](const json& a) { return toJSON(svc.TestCloudForm(arg<CloudSaveInput>(a, 0))); });
  // The service already returns JSON here, so it is passed on as it is, without a conversion that
  // could lose its key order.
  add("GetAWSSetupLinks", [&svc](const json& a) -> Result<ordered_json> {
    return svc.GetAWSSetupLinks(arg<std::string>(a, 0), arg<std::string>(a, 1), arg<std::string>(a, 2));
  });

  add("ListJobs", [&svc](const json&) { return toJSON(svc.ListJobs()); });
  add("GetJob", [&svc](const json& a) { return toJSON(svc.GetJob(arg<std::string>(a, 0))); });
  add("SaveJob", [&svc](const json& a) { return done(svc.SaveJob(arg<JobSaveInput>(a, 0))); });
  add("DeleteJob", [&svc](const json& a) { return done(svc.DeleteJob(arg<std::string>(a, 0))); });
  add("JobArchivePasswordStatus",
      [&svc](const json& a) { return toJSON(svc.JobArchivePasswordStatus(arg<std::string>(a, 0))); });
  add("PathPreview", [&svc](const json& a) { return toJSON(svc.PathPreview(arg<std::string>(a, 0))); });
  add("PreviewRetention",
      [&svc](const json& a) { return toJSON(svc.PreviewRetention(arg<app::RetentionPreviewInput>(a, 0))); });
  add("DefaultPathTemplate", [&svc](const json&) -> Result<json> { return json(svc.DefaultPathTemplate()); });
  add("CronPresets", [&svc](const json&) -> Result<json> { return json(svc.CronPresets()); });
  // The second argument is read as 64 bits and narrowed to int, so only numbers within int's range
  // arrive unchanged. Left out, it reaches the service as 0.
  add("NextRuns", [&svc](const json& a) {
    return toJSON(svc.NextRuns(arg<std::string>(a, 0), static_cast<int>(arg<int64_t>(a, 1)), arg<std::string>(a, 2)));
  });

  add("RunJob", [&svc](const json& a) { return toJSON(svc.RunJob(arg<std::string>(a, 0))); });
  add("CancelRun", [&svc](const json& a) { return done(svc.CancelRun(arg<std::string>(a, 0))); });
  add("GetProgress", [&svc](const json&) -> Result<json> { return json(svc.GetProgress()); });
  add("GetRun", [&svc](const json& a) { return toJSON(svc.GetRun(arg<std::string>(a, 0))); });
  // A limit left out is passed as 0. The history store's own ListRuns reads 0 or less as 50.
  add("ListRuns", [&svc](const json& a) {
    return toJSON(svc.ListRuns(arg<std::string>(a, 0), static_cast<int>(arg<int64_t>(a, 1))));
  });
  add("VerifyRun", [&svc](const json& a) { return done(svc.VerifyRun(arg<std::string>(a, 0))); });
  add("RestoreRun", [&svc](const json& a) { return toJSON(svc.RestoreRun(arg<RestoreInput>(a, 0))); });
  // The second argument is tested by hand so that it is more forgiving than arg: a number or an
  // object there becomes "" where arg would throw. The first argument keeps the strict rule.
  add("DeepCheckRun", [&svc](const json& a) {
    return toJSON(svc.DeepCheckRun(arg<std::string>(a, 0), a.size() > 1 && a[1].is_string() ? a[1].get<std::string>() : ""));
  });
  add("ListDestinationCopies", [&svc](const json& a) { return toJSON(svc.ListDestinationCopies(arg<std::string>(a, 0))); });
  // The third argument follows the same forgiving rule as the second one of DeepCheckRun.
  add("DeepCheckCopyAt", [&svc](const json& a) {
    return toJSON(svc.DeepCheckCopyAt(arg<std::string>(a, 0), arg<std::string>(a, 1),
                                      a.size() > 2 && a[2].is_string() ? a[2].get<std::string>() : ""));
  });
  // First half of a download: the ticket prepared here is later exchanged for the file by the
  // function that Downloads returns.
  add("PrepareDownload", [&svc](const json& a) { return toJSON(svc.PrepareDownload(arg<std::string>(a, 0))); });
  add("GetSchedulerStatus", [&svc](const json&) -> Result<json> { return json(svc.GetSchedulerStatus()); });

  add("GetAutostartStatus", [&svc](const json&) -> Result<json> { return json(svc.GetAutostartStatus()); });
  add("PickDatabaseFile", [&svc](const json& a) { return toJSON(svc.PickDatabaseFile(arg<std::string>(a, 0))); });
  add("PickGbakFile", [&svc](const json& a) { return toJSON(svc.PickGbakFile(arg<std::string>(a, 0))); });
  add("PickExecutable", [&svc](const json& a) { return toJSON(svc.PickExecutable(arg<std::string>(a, 0))); });
  // A second argument that is missing or not a string becomes "folder", where arg would have given
  // an empty string.
  add("BrowseFolder", [&svc](const json& a) {
    return toJSON(svc.BrowseFolder(arg<std::string>(a, 0), a.size() > 1 && a[1].is_string() ? a[1].get<std::string>() : "folder"));
  });
  add("RunningProcesses", [&svc](const json&) -> Result<json> { return json(svc.RunningProcesses()); });
  add("PickBackupFolder", [&svc](const json& a) { return toJSON(svc.PickBackupFolder(arg<std::string>(a, 0))); });
  return m;
}

// Second half of a download: the bridge calls the returned function with a ticket, and the service
// exchanges it for the file's details or an error. The function keeps a reference to svc, so svc
// must outlive it as it must outlive the table.
DownloadFunc Downloads(app::Service& svc) {
  return [&svc](const std::string& ticket) -> Result<DownloadFile> {
    auto f = svc.TakeDownload(ticket);
    if (!f) return Fail(f.error());
    // The values are matched to DownloadFile's fields by position, so reordering that struct means
    // reordering this line.
    return DownloadFile{f->path, f->folder, f->name, f->size};
  };
}

}  // namespace tarnwell::gui
