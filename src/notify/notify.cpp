/*
 * Delivers an event by e-mail and to each webhook, and reports per channel whether it went out.
 * NotifyRun drops the runs nobody asked to hear about and passes the rest to SendAll, which tries
 * the channels one after another; the test calls skip that filter. A channel's failure ends up in
 * its Outcome and the log instead of an error, so one broken channel does not keep the next from
 * being tried. The only state kept here is the CA file path, guarded by hookMu.
 */
#include "notify/notify.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/logkv.h"
#include "base/retry.h"
#include "base/strings.h"
#include "notify/smtp.h"
#include "notify/webhook.h"
#include "platform/crypto.h"
#include "secrets/secrets.h"

namespace tarnwell::notify {
namespace {

std::mutex hookMu;
// Call with hookMu held, since it hands out the shared string itself; caFile returns a copy made
// under the lock.
std::string& caRef() {
  static std::string ca;
  return ca;
}
std::string caFile() {
  std::lock_guard lock(hookMu);
  return caRef();
}

// A time zone that cannot be loaded falls back to the machine's own, so a bad setting changes the
// times shown but does not stop the message.
cctz::time_zone zoneOf(const config::File& cfg) {
  if (auto z = LoadZone(cfg.app.timezone)) return *z;
  return LocalZone();
}

std::string smtpLabel(const config::SmtpSettings& s) {
  return fmt::format("e-mail {}:{}", TrimSpace(s.host), PortOf(s));
}

// Attempts at a run's or an alarm's e-mail, and the first wait (doubled after each); a test is tried once,
// so the person who clicked sees the answer at once.
constexpr int kSmtpAttempts = 3;
// With three attempts there are two waits, 10 s and then 20 s, so a failing e-mail takes at least
// 30 s besides the attempts themselves.
constexpr std::chrono::seconds kSmtpFirstWait{10};

// A refusal with a 5xx code is final; a 4xx or no answer at all (a network or TLS failure) may pass later.
bool smtpRetryable(const Error& err) {
  // An error that carries no SmtpReply means no code came from the server, and counts as
  // retryable. With a reply, 451 gives true and 550 gives false.
  const auto* reply = err.Find<SmtpReply>();
  return !reply || reply->code < 500;
}

Outcome sendSmtp(const Context& ctx, const Clock& clock, const config::File& cfg, const Event& e,
                 const std::string& typedPassword = "") {
  const auto& s = cfg.notifications.smtp;
  Outcome o{smtpLabel(s), false, ""};
  // Settings are checked before the secret store or the network is touched, so a mistake in them
  // is reported as such.
  if (auto st = ValidateSmtp(s); !st) {
    o.detail = st.error().Text();
    return o;
  }
  // The CA path is read once, so every attempt of this e-mail uses the same file even if UseCAFile
  // changes it meanwhile.
  SmtpTarget t{s, "", caFile()};
  // A typed password wins over the stored one, which lets a test try it before it is saved.
  // Without a user neither is used: the password stays empty and the secret store is not asked.
  if (!TrimSpace(s.user).empty() && !typedPassword.empty()) {
    t.password = typedPassword;
  } else if (!TrimSpace(s.user).empty()) {
    std::string ref = s.password_ref.empty() ? std::string(kSmtpPasswordRef) : s.password_ref;
    auto pw = secrets::Get(ref);
    if (!pw) {
      // A password that was never stored gets a message of its own; any other failure keeps the
      // store's error, with the step it happened in.
      o.detail = secrets::IsNotFound(pw.error())
                     ? "a senha do servidor de e-mail não está guardada"
                     : pw.error().Wrap("ler a senha do servidor de e-mail").Text();
      return o;
    }
    t.password = *pw;
  }
  // Built once, outside the retry, so each attempt sends the same message with the same date.
  std::string msg = BuildMessage(s, Subject(e), Body(e, zoneOf(cfg)), e.at);
  // A server that put the message off (4xx) or was not reached is tried again; a refusal (5xx) is final.
  // A cut wait keeps the server's own answer as the outcome.
  RetryPolicy p{.attempts = e.kind == Kind::test ? 1 : kSmtpAttempts,
                .first_wait = kSmtpFirstWait,
                .retryable = [](const Error& err) { return smtpRetryable(err); },
                .on_retry = [&](int attempt, std::chrono::nanoseconds, const Error& last) {
                  logkv::Warn("e-mail retry", {{"channel", o.channel}, {"attempt", attempt}, {"after", last.Text()}});
                },
                .end_says_context = false};
  auto st = RetryStatus(ctx, clock, p, [&](int) { return SendMail(ctx, t, msg); });
  o.ok = st.has_value();
  if (!st) o.detail = st.error().Text();
  return o;
}

// Checks the address, then the secret's reference, then the secret itself, and stops at the first
// that fails, so nothing is posted without a secret.
Outcome sendHook(const Context& ctx, const Clock& clock, const config::Webhook& w, const Event& e) {
  Outcome o{HookLabel(w.url), false, ""};
  if (auto st = ValidateHookURL(w.url); !st) {
    o.detail = st.error().Text();
    return o;
  }
  if (TrimSpace(w.secret_ref).empty()) {
    o.detail = "o webhook não tem segredo guardado";
    return o;
  }
  auto secret = secrets::Get(w.secret_ref);
  if (!secret) {
    // A reference that points to nothing reads the same to the user as no reference at all; only a
    // real read error is spelled out.
    o.detail = secrets::IsNotFound(secret.error()) ? "o webhook não tem segredo guardado"
                                                   : secret.error().Wrap("ler o segredo do webhook").Text();
    return o;
  }
  HookDelivery d{w.url, *secret, std::string(KindName(e.kind))};
  // As with the e-mail, a test is tried once, so the answer comes without waiting for retries.
  if (e.kind == Kind::test) d.attempts = 1;
  if (auto st = Deliver(ctx, d, PayloadJSON(e), clock); !st) {
    o.detail = st.error().Text();
    return o;
  }
  o.ok = true;
  return o;
}

void logOutcomes(const Event& e, const std::vector<Outcome>& out) {
  for (const auto& o : out) {
    if (o.ok) {
      logkv::Info("notification sent",
                  {{"channel", o.channel}, {"event", KindName(e.kind)}, {"job", e.job_id}});
    } else {
      logkv::Warn(
          "notification not sent",
          {{"channel", o.channel}, {"event", KindName(e.kind)}, {"job", e.job_id}, {"err", o.detail}});
    }
  }
}

}  // namespace

std::string NewWebhookSecretRef() {
  unsigned char b[6];
  if (!platform::RandomBytes(b)) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  std::string out = "notify/webhook/";
  // Two digits for every byte, with a leading zero where needed (10 becomes "0a"), so the 6 bytes
  // always make 12 characters.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Returns the path it replaces, so a caller can put it back afterwards. An e-mail already being
// sent keeps the path it read.
std::string UseCAFile(std::string path) {
  std::lock_guard lock(hookMu);
  return std::exchange(caRef(), std::move(path));
}

// The host alone decides: other SMTP fields filled in without it do not make a channel.
bool HasSmtp(const config::Notifications& n) {
  return !TrimSpace(n.smtp.host).empty();
}

bool HasChannels(const config::Notifications& n) {
  if (HasSmtp(n)) return true;
  for (const auto& w : n.webhooks) {
    // Entries with a blank address do not count, the same test SendAll uses to skip them.
    if (!TrimSpace(w.url).empty()) return true;
  }
  return false;
}

// Alarms, their clearing and tests always pass, and so does any run that did not succeed. The
// setting matters only for successes: " Always " lets them through, while a blank one keeps them
// quiet.
bool Wants(const config::Notifications& n, const Event& e) {
  if (e.kind != Kind::run) return true;
  if (e.status != "success") return true;
  return ToLowerASCII(TrimSpace(n.notify_on)) == "always";
}

Status Validate(const config::Notifications& n) {
  std::string on = ToLowerASCII(TrimSpace(n.notify_on));
  // Blank is accepted and acts as "failure", because Wants looks only for "always".
  if (!on.empty() && on != "failure" && on != "always") {
    return Failf("quando avisar inválido {}: use failure ou always", Quote(n.notify_on));
  }
  // SMTP fields are checked only once a host is set, so a half-filled form without one does not
  // block saving the rest.
  if (HasSmtp(n)) {
    if (auto st = ValidateSmtp(n.smtp); !st) return st;
  }
  for (const auto& w : n.webhooks) {
    if (auto st = ValidateHookURL(w.url); !st) return st;
    if (TrimSpace(w.secret_ref).empty()) return Fail(Error("cada webhook precisa de um segredo"));
  }
  return Ok();
}

// Works on the caller's thread, so the webhooks wait until the e-mail has used up its attempts; do
// not call it with a lock held. The results list the e-mail first, then the webhooks in their
// configured order. Skipped entries leave no result, so a position here need not match the one in
// the settings.
std::vector<Outcome> SendAll(const Context& ctx, const Clock& clock, const config::File& cfg,
                             const Event& e) {
  std::vector<Outcome> out;
  const auto& n = cfg.notifications;
  if (HasSmtp(n)) out.push_back(sendSmtp(ctx, clock, cfg, e));
  for (const auto& w : n.webhooks) {
    if (!TrimSpace(w.url).empty()) out.push_back(sendHook(ctx, clock, w, e));
  }
  logOutcomes(e, out);
  return out;
}

std::vector<Outcome> NotifyRun(const Context& ctx, const Clock& clock, const config::File& cfg,
                               const std::string& jobID, const history::RunRecord* rec, const Error* runErr) {
  // An empty list means that nothing was tried, not that something failed. Testing for channels
  // first spares building and redacting an event nobody would receive.
  if (!HasChannels(cfg.notifications)) return {};
  // A restore or a stored-copy test is not a backup run.
  if (rec && !rec->kind.empty()) return {};
  Event e = FromRun(cfg, jobID, rec, runErr, clock.Now());
  if (!Wants(cfg.notifications, e)) return {};
  return SendAll(ctx, clock, cfg, e);
}

std::vector<Outcome> SendTest(const Context& ctx, const Clock& clock, const config::File& cfg) {
  return SendAll(ctx, clock, cfg, ForTest(clock.Now()));
}

// Uses only the e-mail channel and, unlike SendTest, can take a password that is not stored yet.
// Without a host it answers at once, with no attempt and no log line.
Outcome TestSmtp(const Context& ctx, const Clock& clock, const config::File& cfg, const std::string& typedPassword) {
  if (!HasSmtp(cfg.notifications)) return {"e-mail", false, "informe o servidor de e-mail"};
  Event e = ForTest(clock.Now());
  auto o = sendSmtp(ctx, clock, cfg, e, typedPassword);
  logOutcomes(e, {o});
  return o;
}

Outcome TestWebhook(const Context& ctx, const Clock& clock, const config::File& cfg, size_t index) {
  const auto& hooks = cfg.notifications.webhooks;
  // The index counts the configured list as it stands, blank addresses included: with two
  // webhooks, 0 and 1 are valid and 2 is answered as not found.
  if (index >= hooks.size()) return {"webhook", false, "webhook não encontrado"};
  Event e = ForTest(clock.Now());
  auto o = sendHook(ctx, clock, hooks[index], e);
  logOutcomes(e, {o});
  return o;
}

}  // namespace tarnwell::notify
