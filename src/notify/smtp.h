// E-mail through the user's own mail server, over libcurl's SMTP. The message is built here (MIME, UTF-8
// subject as an encoded word, base64 body) because libcurl only carries what it is given.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace tarnwell::notify {

// What a send needs: the settings with the password already read from the secret store.
struct SmtpTarget {
  config::SmtpSettings settings;
  std::string password;
  std::string ca_file;  // extra trust anchors (tests); empty: the system's
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Checks the settings before anything is sent: a host, known security, plain text only to loopback,
// addresses that cannot break a header, at least one recipient.
Status ValidateSmtp(const config::SmtpSettings& s);
// The security mode with the default filled in, and the port the mode uses when none is set.
std::string SecurityOf(const config::SmtpSettings& s);
int64_t PortOf(const config::SmtpSettings& s);

// The whole message, CRLF line ends, ready for the DATA phase.
std::string BuildMessage(const config::SmtpSettings& s, const std::string& subject, const std::string& body,
                         SysTime date);

// What a refusal carried: the server's reply code (4xx: try later; 5xx: do not), as a payload of the error.
struct SmtpReply {
  int code = 0;
};

// Sends one message. A refusal carries the server's own answer ("535 5.7.8 …") and an SmtpReply.
Status SendMail(const Context& ctx, const SmtpTarget& t, const std::string& message);

}  // namespace tarnwell::notify
