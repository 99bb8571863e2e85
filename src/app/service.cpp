#include "app/service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fspath.h"
#include "base/logkv.h"

#include "base/strings.h"
#include "cloudhelp/cloudhelp.h"
#include "config/rules.h"
#include "firebird/usererror.h"
#include "jobs/store.h"
#include "mailreport/mailreport.h"
#include "notify/notify.h"
#include "notify/smtp.h"
#include "pathlayout/pathlayout.h"
#include "platform/autostart.h"
#include "platform/dialogs.h"
#include "platform/http.h"
#include "platform/toast.h"
#include "scheduler/cron.h"
#include "secrets/secrets.h"
#include "storage/local.h"
#include "version/version.h"

namespace tarnwell::app {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A record from "Novo…" carries an id the pages proposed; one typed by another caller is held to the same rule.
Status checkNewID(bool isNew, bool exists, const std::string& id, std::string_view what) {
  if (!isNew) return Ok();
  if (auto st = config::CheckNewID(id); !st) return st;
  if (exists) return Fail(InvalidField("id", fmt::format("já existe {} com o ID {}", what, Quote(id))));
  return Ok();
}

}  // namespace

Service::Service(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  exitAfterUpdate = [] {
    std::thread([] {
      std::this_thread::sleep_for(300ms);
      std::_Exit(0);
    }).detach();
  };
}

Service::~Service() = default;

Result<App*> Service::getApp() {
  std::lock_guard lock(mu);
  if (!app) {
    auto a = App::NewForGUI(clock_);
    if (!a) return Fail(a.error());
    app = std::move(*a);
  }
  return app.get();
}

Status Service::reload() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  if (auto st = (*a)->Reload(); !st) return st;
  reloadScheduler();
  return Ok();
}

void Service::reloadScheduler() {
  std::shared_ptr<scheduler::Agent> ag;
  config::FilePtr cfg;
  {
    std::lock_guard lock(mu);
    ag = agent;
    if (app) cfg = app->Config();
  }
  if (!ag || !cfg) return;
  if (auto st = ag->SetConfig(cfg); !st) platform::Toast("reload scheduler: " + st.error().Text());
}

// ---- preferences and program facts

Result<config::FilePtr> Service::GetConfig() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  return (*a)->Config();
}

Status Service::SaveAppSettings(config::AppSettings s) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  if (s.history_keep < 0) s.history_keep = 0;
  if (s.history_keep == 0) s.history_keep = 100;
  if (s.history_keep > 10000) s.history_keep = 10000;
  // The secret store is the machine's choice (flag, or secret migrate), not a preference of the pages.
  s.secret_store = (*a)->Config()->app.secret_store;
  s.default_path_template = TrimSpace(s.default_path_template);
  if (!s.default_path_template.empty()) {
    if (auto st = pathlayout::CheckTemplate(s.default_path_template, "default_path_template"); !st) return st;
  }
  if (auto st = (*a)->SaveAppSettings(s); !st) return st;
  if (auto store = (*a)->Store()) (void)store->PruneRuns(Context::Background(), static_cast<int>(s.history_keep));
  if (auto st = platform::SetAutostart(s.start_with_windows, s.start_minimized); !st) {
    return Fail(st.error().Wrap("salvar preferências ok, mas falhou autostart"));
  }
  reloadScheduler();
  return Ok();
}

std::string Service::ConfigPath() const { return config::ConfigPath(); }

std::string Service::updateBaseURL(const config::AppSettings& s) const {
  std::string u = TrimSpace(s.update_base_url);
  return u.empty() ? TrimSpace(version::DefaultUpdateBaseURL()) : u;
}

Result<update::CheckResult> Service::CheckForUpdates() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  platform::HttpClient client({.timeout = 60s});
  auto r = update::Check(&client, *clock_, updateBaseURL((*a)->Config()->app), AppVersion());
  if (!r) return Fail(r.error());
  update::MarkChecked(*clock_, config::DefaultDir(), r->message);
  return r;
}

Status Service::ApplyUpdate() {
  // Refused before the check, so an installer that could not run here is never downloaded.
  if (auto st = update::InstallSupported(); !st) return st;
  auto a = getApp();
  if (!a) return Fail(a.error());
  platform::HttpClient client({.timeout = 60s});
  auto r = update::Check(&client, *clock_, updateBaseURL((*a)->Config()->app), AppVersion());
  if (!r) return Fail(r.error());
  if (r->disabled) return Fail(Error(r->message));
  if (!r->update_available) return Fail(Error("nenhuma atualização disponível"));
  if (TrimSpace(r->setup_url).empty()) return Fail(Error("manifesto sem setup_url"));
  std::string folder = UTF8Of(std::filesystem::temp_directory_path() / "tarnwell-updates");
  platform::HttpClient big({.timeout = 900s});
  auto file = update::DownloadSetup(&big, r->setup_url, r->sha256, folder);
  if (!file) return Fail(file.error());
  if (auto st = update::ApplySetup(*file); !st) return st;
  if (exitAfterUpdate) exitAfterUpdate();
  return Ok();
}

Result<std::optional<update::CheckResult>> Service::MaybeBackgroundUpdateCheck() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  if (!(*a)->Config()->app.WantsUpdateCheck() || !update::ShouldCheckDaily(*clock_, config::DefaultDir())) {
    return std::optional<update::CheckResult>();
  }
  auto r = CheckForUpdates();
  if (!r) return Fail(r.error());
  if (r->disabled || !r->update_available) return std::optional<update::CheckResult>();
  return std::optional<update::CheckResult>(*r);
}

// ---- e-mail reports

Result<MailStatus> Service::GetMailStatus() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto cfg = (*a)->Config();
  MailStatus s;
  s.enabled = cfg->app.mail_report_enabled;
  auto token = secrets::Get(std::string(secrets::kMailTokenRef));
  s.has_token = token && !TrimSpace(*token).empty();
  if (!s.has_token) return s;
  Context ctx = Context::Background().WithTimeout(15s);
  auto list = mailreport::Recipients(ctx, cfg->app.mail_report_url);
  if (!list) return Fail(list.error());
  s.emails = *list;
  return s;
}

Result<std::string> Service::RegisterMail(const std::string& email) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  Context ctx = Context::Background().WithTimeout(20s);
  return mailreport::Register(ctx, (*a)->Config()->app.mail_report_url, email);
}

Status Service::ConfirmMail(const std::string& pendingID, const std::string& code) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  Context ctx = Context::Background().WithTimeout(20s);
  auto r = mailreport::Confirm(ctx, (*a)->Config()->app.mail_report_url, pendingID, code);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Service::RemoveMail(const std::string& email) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  Context ctx = Context::Background().WithTimeout(20s);
  auto r = mailreport::Remove(ctx, (*a)->Config()->app.mail_report_url, email);
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- notifications and alarms

json Service::GetNotifications() {
  json out = {{"notifications", config::Notifications{}}, {"has_smtp_password", false},
              {"webhooks", json::array()}, {"relay_available", !TrimSpace(version::DefaultMailReportURL()).empty()}};
  auto a = getApp();
  if (!a) return out;
  const auto& n = (*a)->Config()->notifications;
  out["notifications"] = n;
  std::string ref = n.smtp.password_ref.empty() ? std::string(notify::kSmtpPasswordRef) : n.smtp.password_ref;
  out["has_smtp_password"] = secrets::Get(ref).has_value();
  for (const auto& w : n.webhooks) {
    out["webhooks"].push_back({{"has_secret", !w.secret_ref.empty() && secrets::Get(w.secret_ref).has_value()}});
  }
  return out;
}

Status Service::SaveNotifications(NotificationsInput in) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto& n = in.notifications;
  auto& s = n.smtp;
  s.host = TrimSpace(s.host);
  s.user = TrimSpace(s.user);
  s.from = TrimSpace(s.from);
  s.security = ToLowerASCII(TrimSpace(s.security));
  std::vector<std::string> to;
  for (const auto& r : s.to) {
    for (const auto& part : Split(r, ",")) {
      if (!TrimSpace(part).empty()) to.push_back(TrimSpace(part));
    }
  }
  s.to = to;
  n.notify_on = ToLowerASCII(TrimSpace(n.notify_on));
  if (n.notify_on.empty()) n.notify_on = "failure";
  if (s.password_ref.empty()) s.password_ref = std::string(notify::kSmtpPasswordRef);
  std::erase_if(n.webhooks, [](const config::Webhook& w) { return TrimSpace(w.url).empty(); });
  in.webhook_secrets.resize(std::max(in.webhook_secrets.size(), n.webhooks.size()));
  std::vector<std::pair<std::string, std::string>> newSecrets;
  for (size_t i = 0; i < n.webhooks.size(); ++i) {
    auto& w = n.webhooks[i];
    w.url = TrimSpace(w.url);
    const std::string& secret = in.webhook_secrets[i];
    if (w.secret_ref.empty()) w.secret_ref = notify::NewWebhookSecretRef();
    if (!secret.empty()) {
      newSecrets.emplace_back(w.secret_ref, secret);
    } else if (!secrets::Get(w.secret_ref).has_value()) {
      return Failf("informe o segredo do webhook {}", i + 1);
    }
  }
  if (!s.host.empty() && !s.user.empty() && in.smtp_password.empty() && !secrets::Get(s.password_ref).has_value()) {
    return Fail(Error("informe a senha do servidor de e-mail"));
  }
  config::Notifications before = (*a)->Config()->notifications;
  if (auto st = (*a)->SaveNotifications(n); !st) return st;
  if (!in.smtp_password.empty()) {
    if (auto st = secrets::Set(s.password_ref, in.smtp_password); !st) return st;
  }
  for (const auto& [ref, secret] : newSecrets) {
    if (auto st = secrets::Set(ref, secret); !st) return st;
  }
  // A removed webhook's secret goes with it.
  for (const auto& old : before.webhooks) {
    bool kept = std::any_of(n.webhooks.begin(), n.webhooks.end(),
                            [&](const config::Webhook& w) { return w.secret_ref == old.secret_ref; });
    if (!kept && !old.secret_ref.empty()) (void)secrets::Delete(old.secret_ref);
  }
  return Ok();
}

namespace {
TestResult channelResult(const notify::Outcome& o, std::string okTitle, std::string okMessage) {
  if (o.ok) return {true, std::move(okTitle), std::move(okMessage), "", ""};
  return {false, "Falha no envio", o.detail, "Confira os dados e salve antes de testar de novo.", o.detail};
}
}  // namespace

TestResult Service::TestSmtp() {
  auto a = getApp();
  if (!a) return {false, "Erro", a.error().Text(), "", ""};
  auto cfg = (*a)->Config();
  Context ctx = Context::Background().WithTimeout(45s);
  return channelResult(notify::TestSmtp(ctx, *clock_, *cfg), "E-mail enviado",
                       "O servidor aceitou a mensagem de teste para " +
                           std::to_string(cfg->notifications.smtp.to.size()) + " destinatário(s).");
}

TestResult Service::TestWebhook(int64_t index) {
  auto a = getApp();
  if (!a) return {false, "Erro", a.error().Text(), "", ""};
  if (index < 0) return {false, "Falha no envio", "webhook não encontrado", "", ""};
  Context ctx = Context::Background().WithTimeout(60s);
  return channelResult(notify::TestWebhook(ctx, *clock_, *(*a)->Config(), size_t(index)), "Webhook OK",
                       "O receptor aceitou a mensagem de teste.");
}

std::vector<notify::AlarmState> Service::GetAlarms() {
  std::shared_ptr<notify::AlarmWatcher> w;
  {
    std::lock_guard lock(mu);
    w = alarms;
  }
  return w ? w->InAlarm() : std::vector<notify::AlarmState>{};
}

void Service::raiseAlarm(const notify::Event& e) {
  if (e.kind == notify::Kind::alarm) {
    platform::Toast("Alerta: o backup " + e.job_name + " está sem sucesso há mais de " +
                    std::to_string(e.alarm_after_hours) + " h.");
  } else {
    platform::Toast("Backup " + e.job_name + " voltou a funcionar: alerta encerrado.");
  }
  auto a = getApp();
  if (!a) return;
  auto cfg = (*a)->Config();
  if (!notify::HasChannels(cfg->notifications)) return;
  Context ctx = Context::Background().WithTimeout(60s);
  (void)notify::SendAll(ctx, *clock_, *cfg, e);
}

void Service::startAlarms(App* core) {
  auto w = std::make_shared<notify::AlarmWatcher>(
      core->Store(), clock_, [this](const notify::Event& e) { raiseAlarm(e); },
      UTF8Of(PathOf(config::DefaultDir()) / "alarms.json"));
  {
    std::lock_guard lock(mu);
    alarms = w;
  }
  w->Start([core] { return core->Config(); }, std::chrono::minutes(5));
}

// ---- connections

Result<std::vector<config::FirebirdProfile>> Service::ListFirebirdProfiles() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  return (*a)->Config()->firebird_profiles;
}

Status Service::SaveFirebirdProfile(FirebirdSaveInput in) {
  auto& p = in.profile;
  if (p.id.empty()) return Fail(InvalidField("id", "informe o ID da conexão"));
  if (auto st = config::FirstProblem(config::Check(p)); !st) return st;
  if (p.port == 0) p.port = 3050;
  if (p.auth_plugin.empty()) p.auth_plugin = "Srp256";
  if (p.password_ref.empty()) p.password_ref = secrets::FirebirdPasswordRef(p.id);
  auto a = getApp();
  if (!a) return Fail(a.error());
  bool exists = (*a)->Config()->FirebirdProfileByID(p.id).has_value();
  if (auto st = checkNewID(in.is_new, exists, p.id, "uma conexão"); !st) return st;
  if (auto st = (*a)->UpsertFirebirdProfile(p); !st) return st;
  if (!in.password.empty()) {
    if (auto st = (*a)->SetFirebirdPassword(p.id, in.password); !st) return st;
  }
  return reload();
}

Status Service::DeleteFirebirdProfile(const std::string& id) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  if (auto st = (*a)->DeleteFirebirdProfile(id); !st) return st;
  return reload();
}

namespace {
// A store that cannot be read is not the same as a secret that is not there: answering "no password"
// would send the user to type it again into a store that cannot keep it.
Status secretStoreReadable(const std::string& ref) {
  if (ref.empty()) return Ok();
  auto v = secrets::Get(ref);
  if (!v && !secrets::IsNotFound(v.error())) return Fail(v.error());
  return Ok();
}
}  // namespace

Result<SecretStatus> Service::FirebirdSecretStatus(const std::string& id) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  if (auto p = (*a)->Config()->FirebirdProfileByID(id); p) {
    if (auto st = secretStoreReadable((*p)->password_ref); !st) return Fail(st.error());
  }
  return SecretStatus{.has_password = (*a)->HasFirebirdPassword(id)};
}

TestResult Service::TestFirebird(const std::string& id) {
  auto a = getApp();
  if (!a) return {false, "Erro", a.error().Text(), "", ""};
  return FirebirdTestResult((*a)->TestFirebirdProfile(id));
}

// ---- destinations

Result<std::vector<config::CloudProfile>> Service::ListCloudProfiles() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  return (*a)->Config()->cloud_profiles;
}

Status Service::SaveCloudProfile(CloudSaveInput in) {
  auto& p = in.profile;
  if (p.id.empty()) return Fail(InvalidField("id", "informe o ID do destino"));
  if (auto st = config::FirstProblem(config::Check(p)); !st) return st;
  bool local = p.IsLocal();
  if (local) {
    p.provider = "local";
    p.endpoint.clear();
    p.region.clear();
    p.bucket.clear();
    p.path_style = false;
    p.access_key_ref.clear();
    p.secret_ref.clear();
  } else {
    if (p.access_key_ref.empty()) p.access_key_ref = secrets::CloudAccessKeyRef(p.id);
    if (p.secret_ref.empty()) p.secret_ref = secrets::CloudSecretKeyRef(p.id);
  }
  auto a = getApp();
  if (!a) return Fail(a.error());
  bool exists = (*a)->Config()->CloudProfileByID(p.id).has_value();
  if (auto st = checkNewID(in.is_new, exists, p.id, "um destino"); !st) return st;
  if (auto st = (*a)->UpsertCloudProfile(p); !st) return st;
  if (!local && !in.access_key.empty() && !in.secret_key.empty()) {
    if (auto st = (*a)->SetCloudCredentials(p.id, in.access_key, in.secret_key); !st) return st;
  }
  return reload();
}

Status Service::DeleteCloudProfile(const std::string& id) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  if (auto st = (*a)->DeleteCloudProfile(id); !st) return st;
  return reload();
}

Result<SecretStatus> Service::CloudSecretStatus(const std::string& id) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto cfg = (*a)->Config();
  auto p = cfg->CloudProfileByID(id);
  if (!p) return SecretStatus{};
  if ((*p)->IsLocal()) {
    bool ok = storage::NewLocalFromProfile(*p).has_value();
    return SecretStatus{.has_access_key = ok, .has_secret_key = ok};
  }
  if (!secrets::UsesAWSDefault((*p)->access_key_ref, (*p)->secret_ref)) {
    if (auto st = secretStoreReadable((*p)->access_key_ref); !st) return Fail(st.error());
  }
  bool has = (*a)->HasCloudCredentials(id);
  return SecretStatus{.has_access_key = !(*p)->access_key_ref.empty() && has,
                      .has_secret_key = !(*p)->secret_ref.empty() && has};
}

TestResult Service::TestCloud(const std::string& id) {
  auto a = getApp();
  if (!a) return {false, "Erro", a.error().Text(), "", a.error().Text()};
  auto p = (*a)->Config()->CloudProfileByID(id);
  bool local = p && (*p)->IsLocal();
  return DestinationTestResult((*a)->TestCloudProfile(Context::Background(), id), local);
}

nlohmann::ordered_json Service::GetAWSSetupLinks(const std::string& bucket, const std::string& region,
                                                       const std::string& prefix) {
  return cloudhelp::AWSSetup(bucket, region, prefix);
}

// ---- jobs

Result<std::vector<config::BackupJob>> Service::ListJobs() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  return (*a)->Config()->backup_jobs;
}

Result<config::BackupJob> Service::GetJob(const std::string& id) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto j = (*a)->Config()->BackupJobByID(id);
  if (!j) return Fail(j.error());
  return **j;
}

Status Service::SaveJob(JobSaveInput in) {
  auto& job = in.job;
  if (job.id.empty()) return Fail(InvalidField("id", "informe o ID do backup"));
  if (job.path_template.empty()) job.path_template = DefaultPathTemplate();
  auto& g = job.gbak_options;
  g.service_manager = ToLowerASCII(TrimSpace(g.service_manager));
  if (g.service_manager.empty()) g.service_manager = "auto";
  // What would only fail at run time is refused here, where the user can still mend it.
  if (auto st = config::FirstProblem(config::Check(job)); !st) return st;
  if (auto st = pathlayout::CheckTemplate(job.path_template); !st) return st;
  auto a = getApp();
  if (!a) return Fail(a.error());
  {
    auto cfg = (*a)->Config();
    if (auto st = checkNewID(in.is_new, cfg->BackupJobByID(job.id).has_value(), job.id, "um backup"); !st) return st;
    if (!cfg->FirebirdProfileByID(job.firebird_profile_id)) {
      return Fail(InvalidField("firebird_profile_id", fmt::format("conexão {} não encontrada", Quote(job.firebird_profile_id))));
    }
    if (!cfg->CloudProfileByID(job.cloud_profile_id)) {
      return Fail(InvalidField("cloud_profile_id", fmt::format("destino {} não encontrado", Quote(job.cloud_profile_id))));
    }
  }
  if (auto existing = (*a)->Config()->BackupJobByID(job.id); existing && job.archive_password_ref.empty()) {
    job.archive_password_ref = (*existing)->archive_password_ref;
  }
  if (in.clear_archive_password) {
    if (!job.archive_password_ref.empty()) (void)secrets::Delete(job.archive_password_ref);
    job.archive_password_ref.clear();
  } else if (std::string pw = TrimSpace(in.archive_password); !pw.empty()) {
    job.compress = true;
    if (job.archive_password_ref.empty()) job.archive_password_ref = secrets::ArchivePasswordRef(job.id);
    if (auto st = (*a)->UpsertBackupJob(job); !st) return st;
    if (auto st = secrets::Set(job.archive_password_ref, pw); !st) return st;
    return reload();
  }
  if (auto st = (*a)->UpsertBackupJob(job); !st) return st;
  return reload();
}

Status Service::DeleteJob(const std::string& id) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  if (auto st = (*a)->DeleteBackupJob(id); !st) return st;
  return reload();
}

Result<SecretStatus> Service::JobArchivePasswordStatus(const std::string& id) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  if (auto j = (*a)->Config()->BackupJobByID(id); j) {
    if (auto st = secretStoreReadable((*j)->archive_password_ref); !st) return Fail(st.error());
  }
  return SecretStatus{.has_archive_password = (*a)->HasArchivePassword(id)};
}

Result<std::string> Service::PathPreview(const std::string& tmpl) {
  if (auto st = pathlayout::CheckTemplate(tmpl); !st) return Fail(st.error());
  return pathlayout::Preview(tmpl);
}

std::string Service::DefaultPathTemplate() {
  if (auto a = getApp(); a) {
    std::string saved = TrimSpace((*a)->Config()->app.default_path_template);
    if (!saved.empty()) return saved;
  }
  return std::string(pathlayout::kDefaultTemplate);
}

Result<json> Service::NextRuns(const std::string& expr, int n, const std::string& from) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto s = scheduler::Parse(expr);
  if (!s) return Fail(s.error().Wrap("agendamento inválido").With(kind::Invalid{"schedule"}));
  std::string zoneName = (*a)->Config()->app.timezone;
  cctz::time_zone zone = LoadZone(zoneName).value_or(LocalZone());
  if (!LoadZone(zoneName)) zoneName = "";
  SysTime t = clock_->Now();
  if (!TrimSpace(from).empty()) {
    auto f = ParseRFC3339(TrimSpace(from));
    if (!f) return Failf("horário inválido {}", Quote(from));
    t = *f;
  }
  auto times = NextRunTimes(expr, zone, t, std::clamp(n, 1, 20));
  if (!times) return Fail(times.error().Wrap("agendamento inválido").With(kind::Invalid{"schedule"}));
  return json{{"times", *times}, {"zone", zoneName}};
}

std::map<std::string, std::string> Service::CronPresets() const {
  return {{"manual", ""},          {"hourly", "0 * * * *"},     {"daily_2am", "0 2 * * *"},
          {"daily_3am", "0 3 * * *"}, {"weekly_sun", "0 2 * * 0"}, {"weekdays_2am", "0 2 * * 1-5"}};
}

// ---- runs

backup::ProgressFunc Service::slotProgress() {
  return [this](const std::string& stage, int percent, const std::string& message) {
    std::lock_guard lock(mu);
    progress.stage = stage;
    progress.percent = percent;
    progress.message = message;
    // The post-actions of a run already recorded as ended report too; they do not make it run again.
    progress.active = progress.status == "running";
  };
}

backup::LiveUpdateFunc Service::slotLive() {
  return [this](backup::LiveStatus s) {
    std::lock_guard lock(mu);
    progress = std::move(s);
  };
}

void Service::openSlot(const std::string& jobID, const Context& ctx) {
  std::lock_guard lock(mu);
  progress = backup::LiveStatus{};
  progress.active = true;
  progress.job_id = jobID;
  progress.status = "running";
  progress.message = "Iniciando…";
  slotCtx = ctx;
}

// Called with the slot held (runMu); the progress record is what the pages poll, for page and scheduled runs.
backup::RunOutcome Service::runInSlot(App* core, const Context& ctx, const std::string& jobID) {
  openSlot(jobID, ctx);
  auto out = core->RunBackupLive(ctx, jobID, slotProgress(), slotLive());
  std::lock_guard lock(mu);
  if (alarms) alarms->Poke();
  slotCtx.reset();
  progress.active = false;
  if (out.record) {
    progress.status = jobs::StatusText(out.record->status);
    progress.run_id = out.record->id;
    progress.job_id = out.record->job_id;
    progress.log = out.record->log;
    progress.percent = 100;
    if (out.record->status == jobs::RunStatus::Success) {
      progress.message = "Concluído";
    } else if (!out.record->error.empty()) {
      progress.message = out.record->error;
    }
  } else {
    // Refused before it started (disabled job, missing password…): nothing to show as running.
    progress.status = "failed";
    if (!out.err) progress.message = out.err.error().Text();
  }
  return out;
}

Result<jobs::RunRecord> Service::RunJob(const std::string& jobID) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  std::unique_lock slot(runMu, std::try_to_lock);
  if (!slot.owns_lock()) return Fail(Error("já existe um backup em andamento").With(kind::Busy{}));
  auto out = runInSlot(*a, Context::Background().WithCancel(), jobID);
  if (!out.err) return Fail(out.err.error());
  return *out.record;
}

// A restore or the test of a stored copy: the same slot, progress record and cancel as a backup.
Result<jobs::RunRecord> Service::workInSlot(const std::string& jobID, const SlotWork& work) {
  std::unique_lock slot(runMu, std::try_to_lock);
  if (!slot.owns_lock()) return Fail(Error("já existe um backup em andamento").With(kind::Busy{}));
  Context ctx = Context::Background().WithCancel();
  openSlot(jobID, ctx);
  auto out = work(ctx, slotProgress(), slotLive());
  {
    std::lock_guard lock(mu);
    slotCtx.reset();
    progress.active = false;
    progress.percent = 100;
    progress.status = out.err ? "success" : "failed";
    if (out.record) {
      progress.run_id = out.record->id;
      progress.log = out.record->log;
    }
    progress.message = out.err ? "Concluído" : out.err.error().Text();
  }
  if (!out.err) return Fail(out.err.error());
  return *out.record;
}

Result<jobs::RunRecord> Service::RestoreRun(RestoreInput in) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto src = (*a)->Store() ? (*a)->Store()->GetRun(Context::Background(), in.run_id) : Fail(Error("histórico indisponível"));
  std::string jobID = src ? src->job_id : "";
  App* core = *a;
  return workInSlot(jobID, [&](const Context& ctx, backup::ProgressFunc p, backup::LiveUpdateFunc l) {
    return core->RestoreRun(ctx, in.run_id, in.options, std::move(p), std::move(l));
  });
}

Result<jobs::RunRecord> Service::DeepCheckRun(const std::string& runID, const std::string& archivePassword) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  App* core = *a;
  return workInSlot("", [&](const Context& ctx, backup::ProgressFunc p, backup::LiveUpdateFunc l) {
    return core->DeepCheckRun(ctx, runID, archivePassword, std::move(p), std::move(l));
  });
}

Status Service::CancelRun(const std::string& runID) {
  std::lock_guard lock(mu);
  if (!slotCtx || !progress.active) return Fail(Error("nenhum backup em andamento").With(kind::NotFound{}));
  if (!runID.empty() && runID != progress.run_id) return Fail(Error("este backup já terminou").With(kind::NotFound{}));
  logkv::Info("run cancelled from the pages", {{"job", progress.job_id}, {"run", progress.run_id}});
  slotCtx->Cancel();
  return Ok();
}

backup::LiveStatus Service::GetProgress() {
  std::lock_guard lock(mu);
  return progress;
}

Result<jobs::RunRecord> Service::GetRun(const std::string& runID) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto store = (*a)->Store();
  if (!store) return Fail(Error("histórico indisponível"));
  auto rec = store->GetRun(Context::Background(), runID);
  if (!rec && rec.error().Find<kind::NotFound>()) return Fail(jobs::NoSuchRun(runID));
  if (!rec) return Fail(rec.error());
  std::lock_guard lock(mu);
  if (progress.active && progress.run_id == runID && !progress.log.empty()) {
    jobs::RunRecord copy = *rec;
    copy.log = progress.log;
    copy.status = jobs::RunStatus::Running;
    return copy;
  }
  return rec;
}

Result<std::vector<jobs::RunRecord>> Service::ListRuns(const std::string& jobID, int limit) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto runs = (*a)->ListRuns(Context::Background(), jobID, limit);
  if (!runs) return Fail(runs.error());
  backup::LiveStatus p = GetProgress();
  if (p.active && !p.run_id.empty()) {
    for (auto& r : *runs) {
      if (r.id == p.run_id) {
        r.status = jobs::RunStatus::Running;
        break;
      }
    }
  }
  return runs;
}

Status Service::VerifyRun(const std::string& runID) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  return (*a)->VerifyRun(Context::Background(), runID);
}

SchedulerStatus Service::GetSchedulerStatus() {
  std::vector<std::string> problems;
  if (auto a = getApp(); a) {
    for (const auto& p : config::Check(*(*a)->Config())) problems.push_back(p.Text());
  }
  std::lock_guard lock(mu);
  if (!agent) return {false, 0, true, schedulerOff, {}, std::move(problems)};
  return {true, agent->ScheduledCount(), true, "", agent->Skipped(), std::move(problems)};
}

// ---- desktop integration

json Service::GetAutostartStatus() {
  auto s = platform::GetAutostartStatus();
  json j = {{"supported", s.Supported},
            {"enabled", s.Enabled},
            {"start_minimized", s.StartMinimized},
            {"executable_path", s.ExecutablePath}};
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

namespace {
Result<std::string> pick(platform::PickRequest req, const std::string& pagePath) {
  req.startDir = platform::dialogStartDir(pagePath);
  auto r = platform::Pick(req);
  // An error that comes with no path counts as a cancel, as the shell's dialog reports one.
  if (!r && !r.error().Find<platform::NoDisplay>()) return std::string();
  return r;
}
}  // namespace

Result<std::string> Service::PickDatabaseFile(const std::string& path) {
  platform::PickRequest req{"Selecionar base Firebird", "Escolha o arquivo .fdb ou .gdb", false,
                            {{"Firebird Database", "*.fdb;*.gdb"}, {"Todos os arquivos", "*.*"}}, "", ""};
  std::error_code ec;
  std::string name = UTF8Of(PathOf(TrimSpace(path)).filename());
  if (!name.empty() && name != "." && name != "\\" && std::filesystem::is_regular_file(PathOf(path), ec)) req.fileName = name;
  return pick(req, path);
}

Result<std::string> Service::PickGbakFile(const std::string& path) {
  return pick({"Selecionar gbak", "Escolha o executável gbak do Firebird", false,
               {{"gbak", "gbak.exe;gbak"}, {"Executáveis", "*.exe"}, {"Todos os arquivos", "*.*"}}, "", ""},
              path);
}

Result<std::string> Service::PickExecutable(const std::string& path) {
  return pick({"Selecionar aplicativo", "Escolha o executável a iniciar ou o processo a encerrar", false,
               {{"Executáveis", "*.exe"}, {"Todos os arquivos", "*.*"}}, "", ""},
              path);
}

Result<std::string> Service::PickBackupFolder(const std::string& path) {
  return pick({"Selecionar pasta de backup", "Escolha a pasta onde os arquivos .fbk serão salvos", true, {}, "", ""},
              path);
}

// ---- start, stop and scheduled runs

Status Service::Startup(const Context&) {
  auto a = App::NewForGUI(clock_);
  if (!a) return Fail(a.error());
  {
    std::lock_guard lock(mu);
    app = std::move(*a);
  }
  if (auto st = startScheduler(); !st) return Fail(st.error().Wrap("iniciar agendador"));
  return Ok();
}

Status Service::startScheduler() {
  auto a = getApp();
  if (!a) return Fail(a.error());
  // Two schedulers on one data folder would fire the same job twice: the second serves without one.
  auto held = LockInDataDir("scheduler", role);
  if (!held) {
    const auto* busy = held.error().Find<platform::LockBusy>();
    if (!busy) return Fail(held.error());
    std::string why = "os backups agendados desta pasta de dados já são executados por outro processo" +
                      (busy->holder.empty() ? std::string() : " (" + busy->holder + ")");
    logkv::Warn("scheduler not started", {{"reason", why}});
    std::lock_guard lock(mu);
    schedulerOff = why;
    return Ok();
  }
  auto ag = scheduler::Agent::NewAgent(
      (*a)->Config(), [this](const Context& ctx, const std::string& id) { return scheduledRun(ctx, id); },
      clock_);
  if (auto st = ag->Reload(); !st) return st;
  for (const auto& s : ag->Skipped()) {
    platform::Toast("Agendamento inválido no job " + s.job_id + ": " + s.error + " — o job não será executado.");
  }
  ag->Start();
  {
    std::lock_guard lock(mu);
    agent = std::move(ag);
    schedulerLock = std::move(*held);
    schedulerOff.clear();
  }
  startAlarms(*a);
  return Ok();
}

bool Service::waitForSlot(std::unique_lock<std::mutex>& slot, const config::BackupJob& job, const std::string& name,
                          const std::string& zone) {
  {
    std::lock_guard lock(mu);
    // The same job running or already waiting: one more copy right after it adds nothing.
    if (stopping || (progress.active && progress.job_id == job.id) || waitingJobs.contains(job.id)) return false;
    waitingJobs.insert(job.id);
  }
  logkv::Info("scheduled backup waiting for the run under way", {{"job", job.id}});
  platform::Toast("Backup agendado na fila: " + name + " começa quando o backup em andamento terminar.");
  bool got = false;
  for (;;) {
    if (slot.try_lock()) {
      got = true;
      break;
    }
    {
      std::lock_guard lock(mu);
      if (stopping) break;
    }
    if (!scheduler::InWindow(job.allowed_window_start, job.allowed_window_end,
                             scheduler::NowInTZ(*clock_, zone)))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::lock_guard lock(mu);
  waitingJobs.erase(job.id);
  return got;
}

// Two jobs due together both run, one after the other: a job for every customer at 02:00 is the common
// case, and skipping all but one of them each night would lose backups without anyone asking for it.
Status Service::scheduledRun(const Context& ctx, const std::string& jobID) {
  auto a = getApp();
  if (!a) return Fail(a.error());
  auto cfg = (*a)->Config();
  auto j = cfg->BackupJobByID(jobID);
  if (!j) return Fail(j.error());
  config::BackupJob job = **j;
  std::string name = job.name.empty() ? jobID : job.name;
  std::unique_lock slot(runMu, std::defer_lock);
  if (!slot.try_lock() && !waitForSlot(slot, job, name, cfg->app.timezone)) {
    platform::Toast("Backup agendado ignorado: já há outro backup em andamento.");
    return Fail(Error("backup já em andamento"));
  }
  platform::Toast("Iniciando backup agendado: " + name);
  App* core = *a;
  // The pages see a scheduled run as they see their own, and can cancel it (retries included).
  Context runCtx = ctx.WithCancel();
  auto attempt = [this, core](const Context& c, const std::string& id) -> Status {
    return runInSlot(core, c, id).err;
  };
  Status st =
      job.retry_count < 2 ? attempt(runCtx, jobID) : scheduler::RunWithRetry(runCtx, *clock_, job, attempt);
  if (!st) {
    platform::Toast("Backup agendado falhou (" + name + "): " + st.error().Text());
    return st;
  }
  platform::Toast("Backup agendado concluído: " + name);
  return Ok();
}

Status Service::Shutdown() {
  std::shared_ptr<scheduler::Agent> ag;
  std::shared_ptr<notify::AlarmWatcher> watcher;
  App* core = nullptr;
  {
    std::lock_guard lock(mu);
    stopping = true;
    ag = std::move(agent);
    agent.reset();
    watcher = std::move(alarms);
    alarms.reset();
    core = app.get();
  }
  if (watcher) watcher->Stop();
  if (ag) {
    Context done = ag->Stop();
    while (!done.Done()) done.SleepFor(std::chrono::hours(1));
  }
  {
    std::lock_guard lock(mu);
    schedulerLock.reset();
  }
  if (core) return core->Close();
  return Ok();
}

}  // namespace tarnwell::app
