// E-mail through a real mail server on loopback (tests/smtpserver: STARTTLS, TLS and plain ports, AUTH),
// read back with Python's own mail parser.
#include "notify/smtp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/strings.h"
#include "notify/notify.h"
#include "platform/file.h"
#include "secrets/secrets.h"
#include "support/testenv.h"

namespace tarnwell::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testenv::Env;

// Each test writes to an address of its own, so tests sharing the server never read each other's mail.
std::string uniqueRecipient(const std::string& name) {
  // The process id keeps apart test programs running at once, and the clock's count keeps apart
  // calls within one program. The name only helps when reading the mail directory.
  return name + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "@example.com";
}

// The messages (Python's reading of them) delivered to rcpt, waiting up to a few seconds for the first.
std::vector<nlohmann::json> mailTo(const std::string& rcpt, std::chrono::milliseconds wait = 5s) {
  // Real time, not the fixture's fake clock: the mail server is another process and has to be
  // waited for.
  auto until = std::chrono::steady_clock::now() + wait;
  std::vector<nlohmann::json> out;
  do {
    out.clear();
    for (const auto& e : fs::directory_iterator(Env("TARNWELL_TEST_SMTP_MAILDIR"))) {
      if (e.path().extension() != ".json") continue;
      // A message counts once both of its files are there, so "1.json" is passed over until
      // "1.eml" stands beside it.
      if (!fs::exists(fs::path(e.path()).replace_extension(".eml"))) continue;
      auto text = platform::ReadFile(e.path().string());
      if (!text) continue;
      // Parsing without exceptions: a file caught half written gives a discarded value, is
      // skipped, and is read again on the next pass.
      auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_discarded()) continue;
      for (const auto& r : j["rcpt_tos"]) {
        // The match is on the whole address, so mail sent only to "outro-" plus this address is
        // not counted.
        if (r == rcpt) out.push_back(j);
      }
    }
    // Returns at the first pass that finds anything, so a second message still on its way is
    // missed. A caller that expects two must ask again.
    if (!out.empty()) return out;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return out;
}

class Smtp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands before anything is replaced. If SetUp ends here, prev_ stays null, and TearDown takes
    // that as the sign that there is nothing to put back.
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_SMTP_PORT");
    prev_ = secrets::CurrentBackend();
    secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
    // Returns the file used before, which TearDown hands back, since the choice outlives a single
    // test.
    prevCA_ = UseCAFile(Env("TARNWELL_TEST_SMTP_CA"));
    // Must come after UseBackend, or the password would be written to the backend that was in use
    // before the test.
    ASSERT_TRUE(secrets::Set(std::string(kSmtpPasswordRef), Env("TARNWELL_TEST_SMTP_PASSWORD")));
    f.app.timezone = "America/Sao_Paulo";
    config::BackupJob j;
    j.id = "erp";
    j.name = "ERP Açaí & Cia";
    j.customer = "Açaí";
    j.enabled = true;
    f.backup_jobs.push_back(j);
    auto& s = f.notifications.smtp;
    s.host = "127.0.0.1";
    s.port = std::stoi(Env("TARNWELL_TEST_SMTP_PORT"));
    s.security = "starttls";
    s.user = Env("TARNWELL_TEST_SMTP_USER");
    s.password_ref = std::string(kSmtpPasswordRef);
    s.from = "backups@tarnwell.example";
    rcpt = uniqueRecipient(test_info_()->name());
    // Two recipients on each message. The tests look up the mail by the first and find the second
    // in the envelope and in the To header.
    s.to = {rcpt, "outro-" + rcpt};
  }
  void TearDown() override {
    if (prev_) {
      UseCAFile(prevCA_);
      secrets::UseBackend(prev_);
    }
  }
  const ::testing::TestInfo* test_info_() { return ::testing::UnitTest::GetInstance()->current_test_info(); }

  std::shared_ptr<secrets::Backend> prev_;
  std::string prevCA_;
  // This time reappears in the mail's Date header, which shows that the date comes from the clock
  // passed in.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(*ParseRFC3339("2026-12-17T03:01:00Z"));
  config::File f;
  std::string rcpt;
  // One limit of 30 s for the whole test, counted from when the fixture is built, so a server that
  // hangs cannot hold the test forever.
  Context ctx = Context::Background().WithTimeout(30s);
};

// A run of 42 s and 2048 bytes, shown as "42s" and "2,0 KB". The log carries a token in either
// case, while the error with its path and password is set only when the status is not success.
history::RunRecord run(const std::string& status) {
  history::RunRecord r;
  r.id = "run-" + status;
  r.job_id = "erp";
  r.status = history::ParseRunStatus(status).value();
  r.started_at = *ParseRFC3339("2026-12-17T03:00:00Z");
  r.finished_at = *ParseRFC3339("2026-12-17T03:00:42Z");
  r.size = 2048;
  if (status != "success") r.error = "falha ao ler /home/ana/erp.fdb com senha: Segredo-42";
  r.log = "início\ngbak: token=abc.def.ghi\nfim do registro\n";
  return r;
}

TEST_F(Smtp, FailedRunArrivesWithHeadersAndRedactedBody) {
  auto rec = run("failed");
  auto out = NotifyRun(ctx, *clock_, f, "erp", &rec, nullptr);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].ok) << out[0].detail;
  EXPECT_EQ(out[0].channel, "e-mail 127.0.0.1:" + Env("TARNWELL_TEST_SMTP_PORT"));
  auto got = mailTo(rcpt);
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  EXPECT_EQ(m["login"], Env("TARNWELL_TEST_SMTP_USER"));
  EXPECT_EQ(m["mail_from"], "backups@tarnwell.example");
  // Both addresses travel in the envelope of a single message; the search above found just one for
  // the first recipient.
  EXPECT_EQ(m["rcpt_tos"].size(), 2u);
  // Python's parser lists here what it found malformed, so an empty list means the message kept to
  // the format.
  EXPECT_TRUE(m["defects"].empty()) << m.dump();
  const auto& h = m["headers"];
  EXPECT_EQ(h["subject"], "Falha no backup: ERP Açaí & Cia (Açaí)");
  // The subject above is already decoded. Only the raw header can show that it was encoded on the
  // wire.
  EXPECT_TRUE(StartsWith(m["raw_subject"].get<std::string>(), "=?UTF-8?B?")) << m["raw_subject"];
  EXPECT_EQ(h["from"], "Tarnwell <backups@tarnwell.example>");
  EXPECT_NE(h["to"].get<std::string>().find("outro-" + rcpt), std::string::npos);
  EXPECT_EQ(h["date"], "Thu, 17 Dec 2026 03:01:00 +0000") << h.dump();
  EXPECT_TRUE(StartsWith(h["message-id"].get<std::string>(), "<")) << h.dump();
  EXPECT_EQ(h["mime-version"], "1.0");
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_EQ(m["charset"], "utf-8");
  std::string body = m["body"];
  // The path in the error is replaced by the mark, while the words before it stay readable.
  for (const char* want : {"O backup falhou.", "Backup: ERP Açaí & Cia", "Cliente: Açaí", "Situação: falha",
                           "Duração: 42s", "Tamanho: 2,0 KB", "Erro: falha ao ler [omitido]",
                           "Últimas linhas do registro:", "fim do registro"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }
  // Strings, not pointers: the password read from the environment must outlive the loop.
  for (const std::string& hidden :
       std::vector<std::string>{"Segredo-42", "/home/ana", "abc.def.ghi", Env("TARNWELL_TEST_SMTP_PASSWORD")}) {
    EXPECT_EQ(body.find(hidden), std::string::npos) << hidden;
  }
}

// The greeting names this machine fully (or by its address); names beside the addresses reach the headers,
// encoded when they are not plain ASCII, and the envelope keeps the bare addresses.
TEST_F(Smtp, GreetsWithAFullNameAndKeepsDisplayNames) {
  auto& s = f.notifications.smtp;
  s.from = "Backups Tarnwell <backups@tarnwell.example>";
  s.to = {"José Ávila <" + rcpt + ">", "\"Rui, TI\" <outro-" + rcpt + ">"};
  auto out = TestSmtp(ctx, *clock_, f);
  ASSERT_TRUE(out.ok) << out.detail;
  auto got = mailTo(rcpt);
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  std::string helo = m["helo"];
  // Accepts a name with a dot in it or an address in square brackets, since which one is sent
  // depends on the machine that runs the test.
  EXPECT_TRUE(helo.find('.') != std::string::npos || (helo.front() == '[' && helo.back() == ']')) << helo;
  EXPECT_FALSE(helo.starts_with("localhost")) << helo;
  EXPECT_EQ(m["mail_from"], "backups@tarnwell.example");
  // The order of the recipients is kept, and the display names are gone from the envelope.
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({rcpt, "outro-" + rcpt}));
  EXPECT_EQ(m["headers"]["from"], "Backups Tarnwell <backups@tarnwell.example>");
  std::string to = m["headers"]["to"];
  EXPECT_NE(to.find("José Ávila <" + rcpt + ">"), std::string::npos) << to;
  EXPECT_NE(to.find("\"Rui, TI\" <outro-" + rcpt + ">"), std::string::npos) << to;
  EXPECT_TRUE(m["defects"].empty()) << m.dump();
}

TEST_F(Smtp, SuccessIsSentOnlyWhenAskedForEveryRun) {
  auto ok = run("success");
  // The success goes first on purpose. Once the later failure has arrived, a success sent by
  // mistake would most likely be in the directory too, and the count of one would not hold.
  EXPECT_TRUE(NotifyRun(ctx, *clock_, f, "erp", &ok, nullptr).empty());
  auto failed = run("failed");
  auto out = NotifyRun(ctx, *clock_, f, "erp", &failed, nullptr);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].ok) << out[0].detail;
  auto got = mailTo(rcpt);
  ASSERT_EQ(got.size(), 1u) << "the success must not have been sent";
  EXPECT_EQ(got[0]["headers"]["subject"], "Falha no backup: ERP Açaí & Cia (Açaí)");

  f.notifications.notify_on = "always";
  ASSERT_EQ(NotifyRun(ctx, *clock_, f, "erp", &ok, nullptr).size(), 1u);
  std::vector<nlohmann::json> both;
  // mailTo comes back as soon as it sees the failure's mail, which is already there, so this asks
  // again until the second one arrives or 100 tries have passed.
  for (int i = 0; i < 100 && both.size() < 2; ++i) {
    both = mailTo(rcpt);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(both.size(), 2u);
  // The directory is read in no fixed order, so the subjects are collected in a set and not
  // compared by position.
  std::set<std::string> subjects;
  for (const auto& m : both) subjects.insert(m["headers"]["subject"]);
  EXPECT_TRUE(subjects.count("Backup concluído: ERP Açaí & Cia (Açaí)"));
}

TEST_F(Smtp, WrongPasswordGivesTheServersAnswer) {
  ASSERT_TRUE(secrets::Set(std::string(kSmtpPasswordRef), "senha-errada-77"));
  auto o = TestSmtp(ctx, *clock_, f);
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.detail.find("535 5.7.8 Authentication credentials invalid"), std::string::npos) << o.detail;
  EXPECT_EQ(o.detail.find("senha-errada-77"), std::string::npos);
  // That nothing arrives can only be shown by waiting it out, so the wait is cut to 300 ms from
  // the usual five seconds.
  EXPECT_TRUE(mailTo(rcpt, 300ms).empty());
}

TEST_F(Smtp, SecurityModes) {
  struct Case {
    std::string security;
    std::string portVar;
    // Whether the test server's own CA is in use. The plain case passes without it because no
    // certificate is involved.
    bool trustTestCA;
    bool ok;
    std::string want;  // a piece of the failure
  };
  std::vector<Case> cases = {
      {"tls", "TARNWELL_TEST_SMTP_TLS_PORT", true, true, ""},
      {"none", "TARNWELL_TEST_SMTP_PLAIN_PORT", false, true, ""},
      // The server's certificate is checked: without the test CA it is refused.
      {"starttls", "TARNWELL_TEST_SMTP_PORT", false, false, "certific"},
      {"tls", "TARNWELL_TEST_SMTP_TLS_PORT", false, false, "certific"},
      // A server that does not offer STARTTLS is not talked to in plain text.
      {"starttls", "TARNWELL_TEST_SMTP_PLAIN_PORT", true, false, "não foi possível enviar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + " on " + c.portVar);
    f.notifications.smtp.security = c.security;
    f.notifications.smtp.port = std::stoi(Env(c.portVar.c_str()));
    // A new address for each case, so mail from an earlier one cannot be taken for this one's.
    std::string r = uniqueRecipient("mode");
    f.notifications.smtp.to = {r};
    // Set on every pass, because the choice made for the case before would otherwise carry over.
    UseCAFile(c.trustTestCA ? Env("TARNWELL_TEST_SMTP_CA") : "");
    auto o = TestSmtp(ctx, *clock_, f);
    EXPECT_EQ(o.ok, c.ok) << o.detail;
    if (c.ok) {
      auto got = mailTo(r);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["headers"]["subject"], "Tarnwell: mensagem de teste ✓");
    } else {
      // The failure text is put in lower case first, so the pieces in the table must be lower case
      // too. "certific" fits the word in English and in Portuguese.
      EXPECT_NE(ToLowerASCII(o.detail).find(c.want), std::string::npos) << o.detail;
    }
  }
}

TEST_F(Smtp, RunReportsAreRetriedOnlyWhenTheFailureMayPass) {
  using namespace std::chrono_literals;
  auto rec = run("failed");
  // Nobody listens: tried three times, 10 s and then 20 s apart.
  f.notifications.smtp.port = testenv::FreeLoopbackPort();
  auto out = NotifyRun(ctx, *clock_, f, "erp", &rec, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].ok);
  // Two waits lie between three attempts; nothing is waited for after the last.
  EXPECT_EQ(clock_->Sleeps(), (std::vector<std::chrono::nanoseconds>{10s, 20s}));
  // A refused login is final: no wait, one attempt.
  f.notifications.smtp.port = std::stoi(Env("TARNWELL_TEST_SMTP_PORT"));
  ASSERT_TRUE(secrets::Set(std::string(kSmtpPasswordRef), "outra-senha"));
  out = NotifyRun(ctx, *clock_, f, "erp", &rec, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].detail.find("535"), std::string::npos) << out[0].detail;
  // The clock's list grows through the whole test. Still two entries, the ones from the closed
  // port, means the refused login added no wait.
  EXPECT_EQ(clock_->Sleeps().size(), 2u);
  // A test is tried once, whatever the failure.
  f.notifications.smtp.port = testenv::FreeLoopbackPort();
  EXPECT_FALSE(TestSmtp(ctx, *clock_, f).ok);
  EXPECT_EQ(clock_->Sleeps().size(), 2u);
}

TEST_F(Smtp, MissingPasswordIsSaidBeforeConnecting) {
  // Removes what SetUp stored, while the settings still name it, so the lookup finds nothing.
  ASSERT_TRUE(secrets::Delete(std::string(kSmtpPasswordRef)));
  auto o = TestSmtp(ctx, *clock_, f);
  EXPECT_FALSE(o.ok);
  // The whole text is compared: it is the program's own message, where a refused login would bring
  // the server's answer with its 535.
  EXPECT_EQ(o.detail, "a senha do servidor de e-mail não está guardada");
}

}  // namespace
}  // namespace tarnwell::notify
