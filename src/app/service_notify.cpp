// The service: e-mail reports through the relay, the user's own channels and the overdue alarm.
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
#include "history/store.h"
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

using namespace std::chrono_literals;

// ---- e-mail reports

Result<MailStatus> Service::GetMailStatus() {
  // The token is looked up before any network call. With no token, or one made only of blanks, the
  // status goes back with has_token false and an empty list, and the relay is not asked. With a
  // token, a failed Recipients call fails the whole answer rather than returning a half-filled
  // status.
  auto cfg = app->Config();
  MailStatus s;
  s.enabled = cfg->app.mail_report_enabled;
  auto token = secrets::Get(std::string(secrets::kMailTokenRef));
  s.has_token = token && !TrimSpace(*token).empty();
  if (!s.has_token) return s;
  Context ctx = clock_->WithTimeout(Context::Background(), 15s);
  auto list = mailreport::Recipients(ctx, cfg->app.mail_report_url);
  if (!list) return Fail(list.error());
  s.emails = *list;
  return s;
}

Result<std::string> Service::RegisterMail(const std::string& email) {
  Context ctx = clock_->WithTimeout(Context::Background(), 20s);
  return mailreport::Register(ctx, app->Config()->app.mail_report_url, email);
}

Status Service::ConfirmMail(const std::string& pendingID, const std::string& code) {
  Context ctx = clock_->WithTimeout(Context::Background(), 20s);
  auto r = mailreport::Confirm(ctx, app->Config()->app.mail_report_url, pendingID, code);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Service::RemoveMail(const std::string& email) {
  Context ctx = clock_->WithTimeout(Context::Background(), 20s);
  auto r = mailreport::Remove(ctx, app->Config()->app.mail_report_url, email);
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- notifications and alarms

NotificationsView Service::GetNotifications() {
  NotificationsView out{.relay_available = !TrimSpace(version::DefaultMailReportURL()).empty()};
  const auto& n = app->Config()->notifications;
  out.notifications = n;
  // The same fallback as in normalizeNotifications, so settings kept without a reference still
  // find the password under the default name.
  std::string ref = n.smtp.password_ref.empty() ? std::string(notify::kSmtpPasswordRef) : n.smtp.password_ref;
  out.has_smtp_password = secrets::Get(ref).has_value();
  for (const auto& w : n.webhooks) {
    // One entry is pushed per webhook, in the order of n.webhooks, so position i here speaks of
    // webhook i there. An empty reference counts as no secret without asking the store.
    out.webhook_has_secret.push_back(!w.secret_ref.empty() && secrets::Get(w.secret_ref).has_value());
  }
  return out;
}

namespace {
// The form's values as they are kept: trimmed, the recipients one per entry, the defaults filled in.
void normalizeNotifications(config::Notifications& n) {
  auto& s = n.smtp;
  s.host = TrimSpace(s.host);
  s.user = TrimSpace(s.user);
  s.from = TrimSpace(s.from);
  s.security = ToLowerASCII(TrimSpace(s.security));
  // An entry may itself hold several recipients: the list {"ana, ,rui", "eva"} becomes {"ana",
  // "rui", "eva"}. Blank parts are dropped, so a trailing comma adds no empty recipient.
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
  // A webhook whose address is blank counts as not filled in and is dropped here, so the loops
  // over n.webhooks in SaveNotifications never meet one.
  std::erase_if(n.webhooks, [](const config::Webhook& w) { return TrimSpace(w.url).empty(); });
}
}  // namespace

Status Service::SaveNotifications(NotificationsInput in) {
  auto& n = in.notifications;
  auto& s = n.smtp;
  normalizeNotifications(n);
  // Only ever grows the list, so that reading webhook_secrets[i] below stays in range when the
  // caller sent fewer secrets than webhooks.
  in.webhook_secrets.resize(std::max(in.webhook_secrets.size(), n.webhooks.size()));
  std::vector<std::pair<std::string, std::string>> newSecrets;
  for (size_t i = 0; i < n.webhooks.size(); ++i) {
    auto& w = n.webhooks[i];
    w.url = TrimSpace(w.url);
    const std::string& secret = in.webhook_secrets[i];
    if (w.secret_ref.empty()) w.secret_ref = notify::NewWebhookSecretRef();
    // An empty secret means "keep the stored one", which is accepted only if the reference already
    // resolves. Typed secrets are gathered and not written yet, because a later webhook may still
    // be refused. The message counts from 1: i = 0 is reported as webhook 1.
    if (!secret.empty()) {
      newSecrets.emplace_back(w.secret_ref, secret);
    } else if (!secrets::Get(w.secret_ref).has_value()) {
      return Failf("informe o segredo do webhook {}", i + 1);
    }
  }
  // A password is demanded only when both host and user are set; a server without a login, or no
  // server at all, is saved without one.
  if (!s.host.empty() && !s.user.empty() && in.smtp_password.empty() && !secrets::Get(s.password_ref).has_value()) {
    return Fail(Error("informe a senha do servidor de e-mail"));
  }
  // A copy taken before the save, since afterwards app->Config() is expected to give the new
  // webhooks and the removed ones could no longer be told. The settings are saved ahead of the
  // secrets, so a refused save leaves the stored secrets as they were.
  config::Notifications before = app->Config()->notifications;
  if (auto st = app->SaveNotifications(n); !st) return st;
  if (!in.smtp_password.empty()) {
    if (auto st = secrets::Set(s.password_ref, in.smtp_password); !st) return st;
  }
  for (const auto& [ref, secret] : newSecrets) {
    if (auto st = secrets::Set(ref, secret); !st) return st;
  }
  // A removed webhook's secret goes with it.
  for (const auto& old : before.webhooks) {
    // Webhooks are matched by secret reference and not by address, so changing the address of a
    // webhook keeps its secret. The result of Delete is ignored: a secret that cannot be removed
    // does not fail a save that has already been made.
    bool kept = std::any_of(n.webhooks.begin(), n.webhooks.end(),
                            [&](const config::Webhook& w) { return w.secret_ref == old.secret_ref; });
    if (!kept && !old.secret_ref.empty()) (void)secrets::Delete(old.secret_ref);
  }
  return Ok();
}

namespace {
TestResult channelResult(const notify::Outcome& o, std::string okTitle, std::string okMessage) {
  // On failure the channel's own detail is given twice, as the message and as the last field; a
  // success leaves the last two fields empty.
  if (o.ok) return {true, std::move(okTitle), std::move(okMessage), "", ""};
  return {false, "Falha no envio", o.detail, "Confira os dados e teste de novo; nada foi salvo pelo teste.", o.detail};
}
}  // namespace

TestResult Service::smtpTest(const config::File& cfg, const std::string& typedPassword) {
  Context ctx = clock_->WithTimeout(Context::Background(), 45s);
  // Both e-mail tests end here. TestSmtp passes the saved settings and an empty password,
  // TestSmtpForm a changed copy and whatever was typed; the recipient count in the message comes
  // from the settings that were tried.
  return channelResult(notify::TestSmtp(ctx, *clock_, cfg, typedPassword), "E-mail enviado",
                       "O servidor aceitou a mensagem de teste para " +
                           std::to_string(cfg.notifications.smtp.to.size()) + " destinatário(s).");
}

TestResult Service::TestSmtp() { return smtpTest(*app->Config(), ""); }

// The e-mail test of what the form holds, saving nothing: the typed password, or else the saved one.
TestResult Service::TestSmtpForm(NotificationsInput in) {
  normalizeNotifications(in.notifications);
  // Works on a copy, so the settings in use do not change. Only the smtp part comes from the form,
  // already normalized as a save would do it, so the test tries the values that would be kept.
  config::File cfg = *app->Config();
  cfg.notifications.smtp = in.notifications.smtp;
  return smtpTest(cfg, in.smtp_password);
}

TestResult Service::TestWebhook(int64_t index) {
  // Must come before the cast to size_t below, which would turn -1 into the largest index there
  // is.
  if (index < 0) return {false, "Falha no envio", "webhook não encontrado", "", ""};
  Context ctx = clock_->WithTimeout(Context::Background(), 60s);
  return channelResult(notify::TestWebhook(ctx, *clock_, *app->Config(), size_t(index)), "Webhook OK",
                       "O receptor aceitou a mensagem de teste.");
}

std::vector<notify::AlarmState> Service::GetAlarms() {
  // The pointer is copied under mu and InAlarm is called after the lock is released, so the
  // watcher's work never runs with mu held, and the copy keeps the watcher alive meanwhile. Before
  // startAlarms has run there is no watcher and the list is empty.
  std::shared_ptr<notify::AlarmWatcher> w;
  {
    std::lock_guard lock(mu);
    w = alarms;
  }
  return w ? w->InAlarm() : std::vector<notify::AlarmState>{};
}

void Service::raiseAlarm(const notify::Event& e) {
  // Any kind other than alarm is announced as a recovery here, which is why raiseWatch must keep
  // run events away from this method. The toast comes before the channel check, so the alarm shows
  // on this machine even when no channel is set up.
  if (e.kind == notify::Kind::alarm) {
    platform::Toast("Alerta: o backup " + e.job_name + " está sem sucesso há mais de " +
                    std::to_string(e.alarm_after_hours) + " h.");
  } else {
    platform::Toast("Backup " + e.job_name + " voltou a funcionar: alerta encerrado.");
  }
  auto cfg = app->Config();
  if (!notify::HasChannels(cfg->notifications)) return;
  Context ctx = clock_->WithTimeout(Context::Background(), 60s);
  (void)notify::SendAll(ctx, *clock_, *cfg, e);
}

// What the watch of destinations found: a machine late or back (the overdue alarm's own way), or the
// outcome of a recovery proof, sent as a run's would be (a success only when notify_on says always).
void Service::raiseWatch(const notify::Event& e) {
  if (e.kind != notify::Kind::run) return raiseAlarm(e);
  // The toast is shown for success and failure alike; notify_on, through Wants, limits only what
  // goes out on the channels.
  platform::Toast(e.status == "success" ? "Prova de recuperação concluída: " + e.job_name
                                        : "Prova de recuperação falhou (" + e.job_name + "): " + e.error);
  auto cfg = app->Config();
  if (!notify::HasChannels(cfg->notifications) || !notify::Wants(cfg->notifications, e)) return;
  Context ctx = clock_->WithTimeout(Context::Background(), 60s);
  (void)notify::SendAll(ctx, *clock_, *cfg, e);
}

void Service::startAlarms(App* core) {
  // The callbacks hold this and core as plain pointers, so the service and the App must outlive
  // both watchers. Each watcher is published under mu before its Start, and mu is released before
  // Start is called, because other methods take the same lock.
  auto w = std::make_shared<notify::AlarmWatcher>(
      core->Store(), clock_, [this](const notify::Event& e) { raiseAlarm(e); },
      UTF8Of(PathOf(config::DefaultDir()) / "alarms.json"));
  {
    std::lock_guard lock(mu);
    alarms = w;
  }
  // The settings are handed over as a function rather than a value, so the watcher can read the
  // current ones each time it asks, with no restart after a save.
  w->Start([core] { return core->Config(); }, std::chrono::minutes(5));
  // Listing a bucket of many servers is heavier than reading the history: a quarter of an hour will do.
  auto d = std::make_shared<DestinationWatch>(
      clock_, [this](const notify::Event& e) { raiseWatch(e); },
      [core](const std::string& dest) {
        return ListCopies(Context::Background().WithTimeout(std::chrono::minutes(5)), {.dest = dest, .config = core->Config()});
      },
      [this](const std::string& dest, const std::string& key) -> Status {
        // The proof goes through the run slot like a page's own check, so while a backup is
        // running it comes back as Busy instead of competing with it. No archive password is
        // given, and the record is reduced to a plain status.
        auto r = DeepCheckCopyAt(dest, key, "");
        if (!r) return Fail(r.error());
        return Ok();
      },
      UTF8Of(PathOf(config::DefaultDir()) / "watch.json"));
  {
    std::lock_guard lock(mu);
    watch = d;
  }
  d->Start([core] { return core->Config(); }, std::chrono::minutes(15));
}

}  // namespace tarnwell::app
