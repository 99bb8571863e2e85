// E-mail on Windows: libcurl (Schannel build) against a small SMTP responder in this process, so the
// exchange needs no service. When the test mail server of scripts/test-services is up (its variables in
// the environment), TLS and STARTTLS are tried against it too.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
// Winsock before windows.h, wincrypt after it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/mail.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one client did in one connection.
struct Session {
  std::vector<std::string> commands;  // every line it sent outside DATA, AUTH answers included
  std::string login;                  // the user of an accepted AUTH
  std::string wire;                   // DATA as it came, through the final ".\r\n"
};

// How the responder behaves.
struct Script {
  std::string mechanisms = "PLAIN LOGIN";  // offered in EHLO; none when empty
  std::string user = "relatórios";
  std::string password = "sênha-ç 42";
  bool silent = false;      // takes the connection and never says a word
  std::string refusedRcpt;  // this recipient is refused
  std::string dataReply = "250 2.0.0 Guardada";
};

std::string fromBase64(const std::string& b64) {
  DWORD n = 0;
  if (!CryptStringToBinaryA(b64.c_str(), DWORD(b64.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                            nullptr)) {
    return "(not base64)";
  }
  std::string out(n, '\0');
  CryptStringToBinaryA(b64.c_str(), DWORD(b64.size()), CRYPT_STRING_BASE64,
                       reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr);
  out.resize(n);
  return out;
}

// A plain-text SMTP server on 127.0.0.1 taking one client at a time: greeting, EHLO, AUTH PLAIN and
// LOGIN, the envelope and DATA kept as they came on the wire.
class Responder {
 public:
  explicit Responder(Script s) : s_(std::move(s)) {
    WSADATA w;
    WSAStartup(MAKEWORD(2, 2), &w);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      if (client_ != INVALID_SOCKET) shutdown(client_, SD_BOTH);
    }
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  int Port() const { return port_; }
  std::string URL() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // The sessions so far, once at least n have ended (the client may still be closing when its call
  // returns), or after a few seconds whatever there is.
  std::vector<Session> Sessions(size_t n = 1) {
    std::unique_lock l(mu_);
    ended_.wait_for(l, 5s, [&] { return sessions_.size() >= n; });
    return sessions_;
  }

 private:
  void serve() {
    for (;;) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      {
        std::lock_guard l(mu_);
        if (stopping_) {
          closesocket(c);
          return;
        }
        client_ = c;
      }
      Session s;
      converse(c, s);
      {
        std::lock_guard l(mu_);
        client_ = INVALID_SOCKET;
        sessions_.push_back(std::move(s));
      }
      ended_.notify_all();
      closesocket(c);
    }
  }

  void converse(SOCKET c, Session& s) {
    std::string buf;
    auto more = [&] {
      char tmp[65536];
      int n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, size_t(n));
      return true;
    };
    auto say = [&](std::string line) {
      line += "\r\n";
      send(c, line.data(), int(line.size()), 0);
    };
    auto readLine = [&](std::string& line) {
      for (;;) {
        if (auto p = buf.find("\r\n"); p != std::string::npos) {
          line = buf.substr(0, p);
          buf.erase(0, p + 2);
          return true;
        }
        if (!more()) return false;
      }
    };
    if (s_.silent) {
      while (more()) {
      }
      return;
    }
    say("220 responder ESMTP");
    std::string line;
    while (readLine(line)) {
      s.commands.push_back(line);
      std::string verb = ToLowerASCII(line.substr(0, line.find(' ')));
      if (verb == "ehlo") {
        say("250-responder");
        if (!s_.mechanisms.empty()) say("250-AUTH " + s_.mechanisms);
        say("250 8BITMIME");
      } else if (verb == "auth") {
        auto parts = Split(line, " ");
        std::string mech = parts.size() > 1 ? parts[1] : "";
        if (mech.empty() || (" " + s_.mechanisms + " ").find(" " + mech + " ") == std::string::npos) {
          say("504 5.5.4 Mecanismo não oferecido");
          continue;
        }
        std::string user, password, answer;
        auto ask = [&](const std::string& prompt) {
          say(prompt);
          if (!readLine(answer)) return false;
          s.commands.push_back(answer);
          return true;
        };
        if (mech == "PLAIN") {
          if (parts.size() > 2) {
            answer = parts[2];
          } else if (!ask("334 ")) {
            return;
          }
          // authorisation identity \0 user \0 password
          std::string d = fromBase64(answer);
          auto z1 = d.find('\0'), z2 = d.find('\0', z1 + 1);
          if (z1 != std::string::npos && z2 != std::string::npos) {
            user = d.substr(z1 + 1, z2 - z1 - 1);
            password = d.substr(z2 + 1);
          }
        } else {
          if (parts.size() > 2) {
            answer = parts[2];
          } else if (!ask("334 VXNlcm5hbWU6")) {
            return;
          }
          user = fromBase64(answer);
          if (!ask("334 UGFzc3dvcmQ6")) return;
          password = fromBase64(answer);
        }
        if (user == s_.user && password == s_.password) {
          s.login = user;
          say("235 2.7.0 Autenticado");
        } else {
          say("535 5.7.8 Autenticação recusada");
        }
      } else if (verb == "mail") {
        say("250 2.1.0 Ok");
      } else if (verb == "rcpt") {
        if (!s_.refusedRcpt.empty() && line.find("<" + s_.refusedRcpt + ">") != std::string::npos) {
          say("550 5.1.1 Caixa postal inexistente");
        } else {
          say("250 2.1.5 Ok");
        }
      } else if (verb == "data") {
        say("354 Termine com <CRLF>.<CRLF>");
        size_t end = 0;
        for (;;) {
          if (StartsWith(buf, ".\r\n")) {
            end = 3;
            break;
          }
          if (auto p = buf.find("\r\n.\r\n"); p != std::string::npos) {
            end = p + 5;
            break;
          }
          if (!more()) return;
        }
        s.wire = buf.substr(0, end);
        buf.erase(0, end);
        say(s_.dataReply);
      } else if (verb == "rset" || verb == "noop") {
        say("250 2.0.0 Ok");
      } else if (verb == "quit") {
        say("221 2.0.0 Até logo");
        return;
      } else {
        say("502 5.5.2 Comando desconhecido");
      }
    }
  }

  Script s_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  SOCKET client_ = INVALID_SOCKET;
  std::vector<Session> sessions_;
  std::condition_variable ended_;
  std::thread thread_;
};

// The message DATA carried: the final dot gone and one dot taken from every line that starts with one.
std::string unstuffed(const std::string& wire) {
  std::string body = wire.substr(0, wire.size() - 3);
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < body.size(); ++i) {
    if (!(lineStart && body[i] == '.')) out += body[i];
    lineStart = body[i] == '\n';
  }
  return out;
}

// A message with what SMTP must take care of: lines that start with a dot, a line that is only a dot,
// bytes beyond ASCII, and enough of it that the library reads it in several pieces.
std::string awkwardMessage() {
  std::string m =
      "From: Tarnwell <backups@tarnwell.example>\r\n"
      "To: ana@exemplo.com.br\r\n"
      "Subject: Relatório de cópia — ção\r\n"
      "\r\n"
      ".começa com um ponto\r\n"
      ".\r\n"
      "..dois pontos\r\n"
      "no meio . não conta\r\n";
  for (int i = 0; m.size() < 300000; ++i) {
    m += (i % 3 == 0 ? "." : "") + std::string(i % 97, 'x') + " linha " + std::to_string(i) + "\r\n";
  }
  m += ".\r\nfim\r\n";
  return m;
}

MailSubmission submission(const std::string& url) {
  MailSubmission m;
  m.url = url;
  m.user = "relatórios";
  m.password = "sênha-ç 42";
  m.from = "<backups@tarnwell.example>";
  m.to = {"<ana@exemplo.com.br>", "<bruno@exemplo.com.br>"};
  m.timeout = 30s;
  m.connectTimeout = 10s;
  return m;
}

Script silentScript() {
  Script s;
  s.silent = true;
  return s;
}

bool hasCommand(const Session& s, std::string_view prefix) {
  return std::any_of(s.commands.begin(), s.commands.end(),
                     [&](const std::string& c) { return StartsWith(ToLowerASCII(c), ToLowerASCII(prefix)); });
}

TEST(WindowsMail, MessageArrivesAsWrittenWithItsEnvelope) {
  Responder srv({});
  std::string message = awkwardMessage();
  auto out = SubmitMail(Context::Background(), submission(srv.URL()), message);
  ASSERT_TRUE(out.sent) << out.failure << " / " << out.lastReply;
  EXPECT_FALSE(out.cancelled);
  EXPECT_EQ(out.failure, "");
  auto sessions = srv.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  ASSERT_TRUE(EndsWith(s.wire, "\r\n.\r\n"));
  EXPECT_TRUE(unstuffed(s.wire) == message) << "the message was changed on its way";
  // The stuffing itself: a dot doubled at each line start, the lone dot line included.
  EXPECT_NE(s.wire.find("\r\n\r\n..começa com um ponto\r\n..\r\n...dois pontos\r\n"), std::string::npos);
  EXPECT_EQ(s.login, "relatórios");
  std::vector<std::string> envelope;
  for (const auto& c : s.commands) {
    if (StartsWith(c, "MAIL") || StartsWith(c, "RCPT")) envelope.push_back(c);
  }
  EXPECT_EQ(envelope,
            (std::vector<std::string>{"MAIL FROM:<backups@tarnwell.example>", "RCPT TO:<ana@exemplo.com.br>",
                                      "RCPT TO:<bruno@exemplo.com.br>"}));
  // The server's answer to the message, not its goodbye, and never what was sent to it.
  EXPECT_EQ(out.lastReply, "250 2.0.0 Guardada");
}

// Each mechanism the server offers, the right and the wrong password, and no login at all.
TEST(WindowsMail, LoginAndItsRefusal) {
  struct Case {
    std::string mechanisms;
    std::string user, password;
    bool sent;
    std::string usedAuth;  // the AUTH line's start; empty: no AUTH at all
  } cases[] = {
      {"PLAIN", "relatórios", "sênha-ç 42", true, "AUTH PLAIN"},
      {"LOGIN", "relatórios", "sênha-ç 42", true, "AUTH LOGIN"},
      {"PLAIN", "relatórios", "senha-errada-77", false, "AUTH PLAIN"},
      {"LOGIN", "relatórios", "senha-errada-77", false, "AUTH LOGIN"},
      {"PLAIN LOGIN", "outro", "sênha-ç 42", false, "AUTH"},
      {"PLAIN LOGIN", "", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanisms + " / " + c.user + " / " + c.password);
    Script sc;
    sc.mechanisms = c.mechanisms;
    Responder srv(sc);
    auto m = submission(srv.URL());
    m.user = c.user;
    m.password = c.password;
    auto out = SubmitMail(Context::Background(), m, "Subject: t\r\n\r\nx\r\n");
    EXPECT_EQ(out.sent, c.sent) << out.failure;
    EXPECT_FALSE(out.cancelled);
    auto sessions = srv.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    if (c.usedAuth.empty()) {
      EXPECT_FALSE(hasCommand(s, "AUTH"));
      EXPECT_EQ(s.login, "");
    } else {
      EXPECT_TRUE(hasCommand(s, c.usedAuth));
    }
    if (c.sent) {
      EXPECT_EQ(s.login, c.user);
      EXPECT_EQ(unstuffed(s.wire), "Subject: t\r\n\r\nx\r\n");
    } else {
      EXPECT_EQ(out.lastReply, "535 5.7.8 Autenticação recusada");
      EXPECT_NE(out.failure, "");
      EXPECT_FALSE(hasCommand(s, "MAIL")) << "no envelope after a refused login";
      EXPECT_EQ(out.failure.find(c.password), std::string::npos);
    }
  }
}

// A refusal later in the exchange is told by the server's own line too.
TEST(WindowsMail, RefusalsCarryTheServersLine) {
  struct Case {
    std::string refusedRcpt, dataReply;
    std::string reply;
    bool dataSent;
  } cases[] = {
      {"bruno@exemplo.com.br", "", "550 5.1.1 Caixa postal inexistente", false},
      {"", "554 5.6.0 Mensagem recusada", "554 5.6.0 Mensagem recusada", true},
      {"", "451 4.3.0 Tente mais tarde", "451 4.3.0 Tente mais tarde", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Script sc;
    sc.refusedRcpt = c.refusedRcpt;
    if (!c.dataReply.empty()) sc.dataReply = c.dataReply;
    Responder srv(sc);
    auto out = SubmitMail(Context::Background(), submission(srv.URL()), "Subject: t\r\n\r\nx\r\n");
    EXPECT_FALSE(out.sent);
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(out.lastReply, c.reply);
    EXPECT_NE(out.failure, "");
    auto sessions = srv.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(hasCommand(sessions[0], "DATA"), c.dataSent);
  }
}

// A server that takes the connection and never answers ends the exchange at the time limit, or at the
// time for reaching the server (which lasts until its greeting); nobody listening ends it at once. None
// is a cancellation, and none has a reply to tell.
TEST(WindowsMail, SilenceAndAbsence) {
  struct Case {
    std::chrono::milliseconds timeout, connectTimeout;
  } cases[] = {{1500ms, 20s}, {20s, 1000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    Responder srv(silentScript());
    auto m = submission(srv.URL());
    m.timeout = c.timeout;
    m.connectTimeout = c.connectTimeout;
    auto t0 = Clock::now();
    auto out = SubmitMail(Context::Background(), m, "x\r\n");
    auto took = Clock::now() - t0;
    EXPECT_FALSE(out.sent);
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(out.lastReply, "");
    EXPECT_NE(ToLowerASCII(out.failure).find("timed out"), std::string::npos) << out.failure;
    auto limit = std::min(c.timeout, c.connectTimeout);
    EXPECT_GE(took, limit - 100ms);
    EXPECT_LT(took, limit + 5s);
  }
  std::string url;
  {
    Responder gone({});
    url = gone.URL();
  }
  auto t0 = Clock::now();
  auto out = SubmitMail(Context::Background(), submission(url), "x\r\n");
  EXPECT_FALSE(out.sent);
  EXPECT_FALSE(out.cancelled);
  EXPECT_EQ(out.lastReply, "");
  EXPECT_NE(out.failure, "");
  EXPECT_LT(Clock::now() - t0, 10s);
}

// A context ended before or during the exchange stops it well before its own time limit.
TEST(WindowsMail, CancelledContext) {
  for (auto wait : {0ms, 400ms}) {
    SCOPED_TRACE(wait.count());
    Responder srv(silentScript());
    auto ctx = Context::Background().WithCancel();
    if (wait == 0ms) ctx.Cancel();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(wait);
      ctx.Cancel();
    });
    auto t0 = Clock::now();
    auto out = SubmitMail(ctx, submission(srv.URL()), "x\r\n");
    auto took = Clock::now() - t0;
    EXPECT_FALSE(out.sent);
    EXPECT_TRUE(out.cancelled) << out.failure;
    EXPECT_LT(took, 5s);
  }
}

// --- TLS against the test mail server (scripts/test-services), when it is up ---------------------------

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A Linux path as this Wine process opens it.
std::string winePath(const std::string& p) {
  return "Z:" + p;
}

// The .eml the server kept whose text holds marker, waiting a few seconds for it.
std::string keptWith(const std::string& marker) {
  auto until = Clock::now() + 5s;
  do {
    for (const auto& e : fs::directory_iterator(winePath(env("TARNWELL_TEST_SMTP_MAILDIR")))) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(marker) != std::string::npos) return text;
    }
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < until);
  return "";
}

// A CA that signed nothing the test server shows (made once with openssl, valid for a century).
constexpr std::string_view kOtherCA = R"(-----BEGIN CERTIFICATE-----
MIIBjTCCATOgAwIBAgIUAh13fxB9a8KsUTqnbHwrkynsSzcwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQT3V0cmEgYXV0b3JpZGFkZTAgFw0yNjEyMTcxMjA3NDJaGA8y
MTI2MTEyMzEyMDc0MlowGzEZMBcGA1UEAwwQT3V0cmEgYXV0b3JpZGFkZTBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABAH4IpW0Waj+Ya7zJsspG7AO6vP+/PbzF1RB
IhITEq84xNTWK5NP42zV5KF3ARaJXbtt9pTiHW8DE7rsK+FdyaijUzBRMB0GA1Ud
DgQWBBSqMLhrqPKMLMJnGad4fc7mGGCR+TAfBgNVHSMEGDAWgBSqMLhrqPKMLMJn
Gad4fc7mGGCR+TAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQC4
pOeYo3AvIDO02+3zIT7k0VqKbL2hkgLRddk+XZjkaAIgModfoJk9iKu1KNs86G0s
EmaK1R4mtpw1+WR85+ZqNis=
-----END CERTIFICATE-----
)";

TEST(WindowsMail, SchannelAgainstTheTestServer) {
  for (const char* v : {"TARNWELL_TEST_SMTP_PORT", "TARNWELL_TEST_SMTP_TLS_PORT", "TARNWELL_TEST_SMTP_CA",
                        "TARNWELL_TEST_SMTP_MAILDIR", "TARNWELL_TEST_SMTP_USER"}) {
    if (env(v).empty()) GTEST_SKIP() << v << " is not set: the test mail server is not running";
  }
  // The CA file under a name beyond ASCII: libcurl must read it as UTF-8.
  fs::path dir = fs::temp_directory_path() / fs::path(u8"tarnwell-ção-ca");
  fs::create_directories(dir);
  fs::path ca = dir / fs::path(u8"autoridade-ç.pem");
  fs::copy_file(winePath(env("TARNWELL_TEST_SMTP_CA")), ca, fs::copy_options::overwrite_existing);
  fs::path other = dir / "outra.pem";
  std::ofstream(other, std::ios::binary) << kOtherCA;
  auto utf8 = [](const fs::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
  };
  // The server is named as its certificate names it: libcurl 7.88 on Schannel matches a CA file's
  // server against the certificate's DNS names only, never its IP addresses. Without a CA file the
  // chain is Schannel's to check against the system's store, which Wine's Schannel does not do: that
  // refusal is for a real Windows to show.
  struct Case {
    std::string name;
    std::string url;
    bool requireStartTLS;
    std::string caFile;
    bool sent;
  } cases[] = {
      {"smtps", "smtps://localhost:" + env("TARNWELL_TEST_SMTP_TLS_PORT"), false, utf8(ca), true},
      {"starttls", "smtp://localhost:" + env("TARNWELL_TEST_SMTP_PORT"), true, utf8(ca), true},
      // Another CA does not vouch for the server: refused.
      {"smtps other CA", "smtps://localhost:" + env("TARNWELL_TEST_SMTP_TLS_PORT"), false, utf8(other),
       false},
      {"starttls other CA", "smtp://localhost:" + env("TARNWELL_TEST_SMTP_PORT"), true, utf8(other), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = submission(c.url);
    m.requireStartTLS = c.requireStartTLS;
    m.caFile = c.caFile;
    m.user = env("TARNWELL_TEST_SMTP_USER");
    m.password = env("TARNWELL_TEST_SMTP_PASSWORD");
    std::string marker = "marca-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n) + "-" +
                         std::to_string(Clock::now().time_since_epoch().count());
    std::string message = "Subject: " + c.name + "\r\nX-Marca: " + marker + "\r\n\r\n.ponto\r\ncorpo ção\r\n";
    auto out = SubmitMail(Context::Background(), m, message);
    EXPECT_EQ(out.sent, c.sent) << out.failure << " / " << out.lastReply;
    if (c.sent) {
      EXPECT_EQ(keptWith(marker), message);
    } else {
      EXPECT_NE(out.failure, "");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::platform
