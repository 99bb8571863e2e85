/*
 * Turns mail settings and a text into one MIME message and submits it to the mail server.
 * BuildMessage composes the headers and a base64 body, using the helpers above it to quote or
 * encode what a header cannot carry raw. SendMail takes that finished text, checks the settings,
 * derives the server URL and the envelope from them, and translates the result into a Status. Both
 * split mailboxes with parseMailbox, so the headers and the envelope name the same addresses.
 * BuildMessage itself checks nothing: settings that ValidateSmtp rejects can still produce a
 * message, which SendMail then refuses to send.
 */
#include "notify/smtp.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "platform/crypto.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/mail.h"

namespace tarnwell::notify {
namespace {

// Packs up to three bytes into 24 bits and writes them as four 6-bit letters, with "=" for the
// missing ones. "Ma" gives n = 0x4D6100, so the indices are 19, 22 and 4, and the result is
// "TWE=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((in.size() + 2) / 3));
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The result has two hex digits per byte, so 16 bytes give 32 characters.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (!platform::RandomBytes({reinterpret_cast<unsigned char*>(raw.data()), bytes})) {
    // Uniqueness, not secrecy, is what a Message-ID needs.
    for (auto& c : raw) c = char(std::rand());
  }
  return platform::HexOf(raw);
}

// CR, LF and tab count as not plain, so text with a line break goes out encoded and cannot start a
// header line of its own. Empty text is plain.
bool plainASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// An address a header can hold: one "@", no blanks, controls, commas or angle brackets.
bool validAddress(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  size_t at = a.find('@');
  // Rejects a missing "@", one at either end, and a second one.
  if (at == 0 || at == std::string_view::npos || at + 1 >= a.size() || a.find('@', at + 1) != a.npos)
    return false;
  for (unsigned char c : a) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\')
      return false;
  }
  return true;
}

// "Name <address>" or a bare address, as the user types either.
struct mailbox {
  std::string name;
  std::string address;
};
mailbox parseMailbox(std::string_view text) {
  std::string t = TrimSpace(text);
  size_t lt = t.rfind('<');
  if (lt == std::string::npos || t.empty() || t.back() != '>') return {"", t};
  std::string name = TrimSpace(std::string_view(t).substr(0, lt));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return {name, TrimSpace(std::string_view(t).substr(lt + 1, t.size() - lt - 2))};
}

// A name beside an address in a header: quoted when it is plain ASCII, RFC 2047 words otherwise.
std::string encodePhrase(std::string_view name);

// RFC 2047 encoded words of at most 39 bytes of text each (52 of base64, so even the first line, after
// "Subject: ", stays within 78 characters), cut between characters.
std::string encodeHeader(std::string_view text) {
  // At 60 characters "Subject: " and the text still fit one line (69). Longer plain text is
  // encoded too, because the encoded words are what gives it places to fold.
  if (plainASCII(text) && text.size() <= 60) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      int32_t cp = 0;
      size_t n = DecodeRune(text, end, cp);
      // A character that would pass byte 39 starts the next word instead. Twenty two-byte letters
      // (40 bytes) split into 19 letters (38 bytes) and 1, so no word ends in half a character.
      if (end + n - i > 39) break;
      end += n;
    }
    if (end == i) end = i + 1;
    // CRLF and a space continue the header on the next line. Readers drop the white space between
    // adjacent encoded words, so the fold adds no blank to the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string encodePhrase(std::string_view name) {
  if (plainASCII(name) && name.size() <= 60) {
    // Words of plain letters need no quotes; a comma, a dot or a quote inside does.
    bool atoms = std::all_of(name.begin(), name.end(), [](unsigned char c) {
      // The dot is absent from the list, so "Acme Inc." gets quotes. strchr would also match a
      // NUL, but plainASCII has already excluded it.
      return std::isalnum(c) || c == ' ' || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
    });
    if (atoms) return std::string(name);
    std::string q = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  // Reached only by names that are not plain or exceed 60 bytes. encodeHeader encodes under the
  // same two conditions, so a plain name that needs quotes cannot come back without them.
  return encodeHeader(name);
}

std::string headerMailbox(const mailbox& m) {
  return m.name.empty() ? m.address : encodePhrase(m.name) + " <" + m.address + ">";
}

// An IPv6 address as typed, with or without brackets ("::1", "[2001:db8::5]"); "" when it is none.
std::string ipv6Literal(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (std::count(h.begin(), h.end(), ':') < 2) return "";
  for (char c : h) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return "";
  }
  return h;
}

// The URL path is the name libcurl greets with (EHLO): percent-encoded, so an address literal passes.
std::string pathEncoded(std::string_view s) {
  // "[::1]" becomes "%5B%3A%3A1%5D", so no character of the name can be read as URL syntax.
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-') out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string rfc5322Date(SysTime t) {
  static const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto utc = cctz::utc_time_zone();
  auto cs = cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), utc);
  // cctz numbers weekdays from Monday = 0, the order of the days table. The fixed English tables
  // keep the header independent of the machine's locale.
  auto wd = cctz::get_weekday(cctz::civil_day(cs));
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} +0000", days[int(wd)], cs.day(),
                     months[cs.month() - 1], cs.year(), cs.hour(), cs.minute(), cs.second());
}

std::string domainOf(std::string_view address) {
  size_t at = address.find('@');
  return at == address.npos ? "tarnwell.invalid" : std::string(address.substr(at + 1));
}

// MIME limits encoded lines to 76 characters. That is 19 whole base64 groups, so no group is split
// across lines.
std::string wrapped(const std::string& b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace

// An unknown mode passes through lower-cased. Rejecting it is left to ValidateSmtp.
std::string SecurityOf(const config::SmtpSettings& s) {
  std::string sec = ToLowerASCII(TrimSpace(s.security));
  return sec.empty() ? "starttls" : sec;
}

int64_t PortOf(const config::SmtpSettings& s) {
  if (s.port > 0) return s.port;
  std::string sec = SecurityOf(s);
  return sec == "tls" ? 465 : sec == "none" ? 25 : 587;
}

Status ValidateSmtp(const config::SmtpSettings& s) {
  std::string host = TrimSpace(s.host);
  if (host.empty()) return Fail(Error("informe o servidor de e-mail"));
  std::string v6 = ipv6Literal(host);
  // The host is placed in a URL by SendMail, where "/" or "@" would shift the boundaries between
  // its parts. Colons are accepted only when the whole host is an IPv6 literal, which is tested
  // here without its brackets.
  for (unsigned char c : v6.empty() ? host : v6) {
    if (c <= 0x20 || c == '/' || c == '@' || (c == ':' && v6.empty()) || c == '[' || c == ']' || c == 0x7f)
      return Failf("servidor de e-mail inválido {}", Quote(host));
  }
  std::string sec = SecurityOf(s);
  if (sec != "starttls" && sec != "tls" && sec != "none") {
    return Failf("segurança inválida {}: use starttls, tls ou none", Quote(s.security));
  }
  // v6 has lost its brackets, so "[::1]" and "::1" both pass by the last comparison. Without this
  // rule the password and the message could cross the network unencrypted.
  if (sec == "none" && !platform::IsLoopbackHost(ToLowerASCII(host)) && v6 != "::1") {
    return Fail(
        Error("sem criptografia só é permitido para um servidor neste computador (127.0.0.1, ::1 ou localhost)"));
  }
  // Zero passes, because PortOf reads it as "use the default of the mode".
  if (s.port < 0 || s.port > 65535) return Fail(Error("porta inválida: use um número de 1 a 65535"));
  // A name may come with the address ("Backups <b@empresa.com.br>"); what a header cannot hold may not.
  auto okBox = [](const std::string& text) {
    auto m = parseMailbox(text);
    return validAddress(m.address) && m.name.find_first_of("\r\n<>") == std::string::npos;
  };
  if (!okBox(s.from)) return Failf("remetente inválido {}", Quote(s.from));
  if (s.to.empty()) return Fail(Error("informe ao menos um destinatário"));
  for (const auto& to : s.to) {
    if (!okBox(to)) return Failf("destinatário inválido {}", Quote(to));
  }
  if (s.user.find_first_of("\r\n") != std::string::npos) return Fail(Error("usuário inválido"));
  return Ok();
}

std::string BuildMessage(const config::SmtpSettings& s, const std::string& subject, const std::string& body,
                         SysTime date) {
  mailbox from = parseMailbox(s.from);
  if (from.name.empty()) from.name = "Tarnwell";
  std::string to;
  // Recipients after the first go on folded lines of their own, so a long list does not become one
  // overlong line.
  for (const auto& r : s.to) to += (to.empty() ? "" : ",\r\n ") + headerMailbox(parseMailbox(r));
  // Line ends as the wire wants them, whatever the text had.
  std::string crlf = ReplaceAll(ReplaceAll(body, "\r\n", "\n"), "\n", "\r\n");
  std::string m;
  m += "From: " + headerMailbox(from) + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: " + encodeHeader(subject) + "\r\n";
  m += "Date: " + rfc5322Date(date) + "\r\n";
  // Random on each call: building the same message twice gives two IDs. A resend meant to count as
  // the same message must reuse the built text.
  m += "Message-ID: <" + randomHex(16) + "@" + domainOf(from.address) + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  // The base64 alphabet has no dot, so no body line can be mistaken for the lone dot that ends
  // SMTP data, and accented text needs no 8-bit support from the server.
  m += wrapped(base64(crlf));
  return m;
}

Status SendMail(const Context& ctx, const SmtpTarget& t, const std::string& message) {
  // Repeated here whatever the caller did before, so the loopback rule for unencrypted mail holds
  // before the password is handed over.
  if (auto st = ValidateSmtp(t.settings); !st) return st;
  const auto& s = t.settings;
  std::string sec = SecurityOf(s);
  // Greeted with this machine's full name, or its address: some servers refuse a bare short name.
  std::string host = TrimSpace(s.host);
  std::string v6 = ipv6Literal(host);
  std::string url = fmt::format("{}://{}:{}/{}", sec == "tls" ? "smtps" : "smtp", v6.empty() ? host : "[" + v6 + "]",
                                PortOf(s), pathEncoded(platform::GreetingName(v6.empty() ? host : v6)));
  // The envelope carries bare addresses in angle brackets; display names appear only in the
  // headers. Connecting gets at most 15 seconds of the default 30, and a shorter total timeout
  // shortens it too.
  platform::MailSubmission m{
      .url = url,
      .requireStartTLS = sec == "starttls",
      .caFile = t.ca_file,
      .user = TrimSpace(s.user),
      .password = t.password,
      .from = "<" + parseMailbox(s.from).address + ">",
      .to = {},
      .timeout = t.timeout,
      .connectTimeout = std::min(t.timeout, std::chrono::milliseconds(15000)),
  };
  for (const auto& r : s.to) m.to.push_back("<" + parseMailbox(r).address + ">");
  auto sent = platform::SubmitMail(ctx, m, message);
  if (sent.sent) return Ok();
  if (sent.cancelled) return Fail(ctx.Err().error());
  // A refusal is best explained by the server's own words; a failure before it spoke, by libcurl's.
  const std::string& said = sent.lastReply;
  // Only a 4xx or 5xx reply is a refusal: "535 5.7.8 ..." yields code 535. If the last reply was a
  // 250 and the connection then dropped, the failure text below is reported, without an SmtpReply,
  // so callers can tell the two cases apart.
  if (said.size() >= 3 && (said[0] == '4' || said[0] == '5')) {
    int code = std::atoi(said.substr(0, 3).c_str());
    return Fail(Error::Format("o servidor de e-mail recusou: {}", said).With(SmtpReply{code}));
  }
  const std::string& why = sent.failure;
  return Failf("não foi possível enviar pelo servidor de e-mail {}:{}: {}", TrimSpace(s.host), PortOf(s),
               why);
}

}  // namespace tarnwell::notify
