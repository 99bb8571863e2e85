// The channels a user configures under `notifications` (their own mail server, webhooks), and the rule of
// which events go out: a failed run always, a successful one when notify_on is "always", alarms always.
// Sending never fails its caller: each channel's outcome is returned and logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "history/run_record.h"
#include "notify/event.h"

namespace tarnwell::notify {

// Where the system keeps the mail server's password, and where a new webhook's secret goes.
inline constexpr std::string_view kSmtpPasswordRef = "notify/smtp/password";
std::string NewWebhookSecretRef();  // notify/webhook/<random>

struct Outcome {
  std::string channel;  // "e-mail smtp.example.com:587", "webhook https://host"
  bool ok = false;
  std::string detail;  // the reason of a failure, in the system's words and the server's
};

// True when the mail server has a host, or a webhook an address.
bool HasSmtp(const config::Notifications& n);
bool HasChannels(const config::Notifications& n);
// notify_on: "always" or "failure" ("" counts as "failure").
bool Wants(const config::Notifications& n, const Event& e);
// The settings as they must be to be saved (each webhook: valid address and a secret reference).
Status Validate(const config::Notifications& n);

// The clock gives the events' times and the waits between attempts (a fake one in tests).
// Sends e through every configured channel, whatever the rule says.
std::vector<Outcome> SendAll(const Context& ctx, const Clock& clock, const config::File& cfg, const Event& e);
// Sends a finished run's event when the rule wants it; the outcomes (none when nothing was sent).
std::vector<Outcome> NotifyRun(const Context& ctx, const Clock& clock, const config::File& cfg,
                               const std::string& jobID, const history::RunRecord* rec, const Error* runErr);
// A test message through every configured channel (or only the mail server / one webhook).
std::vector<Outcome> SendTest(const Context& ctx, const Clock& clock, const config::File& cfg);
// typedPassword: a form's, not saved; empty: the saved one.
Outcome TestSmtp(const Context& ctx, const Clock& clock, const config::File& cfg, const std::string& typedPassword = "");
Outcome TestWebhook(const Context& ctx, const Clock& clock, const config::File& cfg, size_t index);

// Replaceable for tests: extra trust anchors for the mail server's certificate (a test CA; empty for
// the system's). Returns the previous value.
std::string UseCAFile(std::string path);

}  // namespace tarnwell::notify
