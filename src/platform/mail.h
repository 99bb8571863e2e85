// Handing one ready-made message to a mail server over SMTP. The conversation (TLS, login, envelope,
// DATA) is the system library's; what it means for the user is the caller's.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"

namespace tarnwell::platform {

struct MailSubmission {
  std::string url;               // smtp://host:port or smtps://host:port (TLS from the start)
  bool requireStartTLS = false;  // smtp:// only: refuse to go on unless the server turns on TLS
  std::string caFile;            // extra trust anchors; empty: the system's
  std::string user;              // no login when empty
  std::string password;
  std::string from;                             // envelope sender, "<address>"
  std::vector<std::string> to;                  // envelope recipients, "<address>" each
  std::chrono::milliseconds timeout{0};         // the whole exchange
  std::chrono::milliseconds connectTimeout{0};  // reaching the server
};

struct MailOutcome {
  bool sent = false;
  bool cancelled = false;  // ctx ended while sending
  std::string lastReply;   // the server's last line as it sent it; never what we sent (it has the login)
  std::string failure;     // the library's account of a failure
};

MailOutcome SubmitMail(const Context& ctx, const MailSubmission& m, const std::string& message);

}  // namespace tarnwell::platform
