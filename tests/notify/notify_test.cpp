// Messages, rules and webhooks: texts and signatures, and deliveries to a real loopback receiver.
#include "notify/notify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "notify/smtp.h"
#include "notify/webhook.h"
#include "secrets/secrets.h"
#include "support/testenv.h"
#include "support/recording_server.h"

namespace tarnwell::notify {
namespace {

using namespace std::chrono_literals;
using testenv::RecordingServer;

// Exercises the sending rules, the settings check, the message texts and the webhook deliveries,
// the last over real HTTP to a receiver on loopback. The text tests turn a fixed job and a fixed
// failed run into an Event, then look for wanted and forbidden pieces in the rendered body and
// JSON. The delivery tests compare the returned outcomes with the requests the receiver recorded.
// They share a fixture that swaps in an in-memory secret store and a fake clock, so retry waits
// are checked from the clock's list of sleeps.
SysTime at(const char* rfc3339) {
  return *ParseRFC3339(rfc3339);
}

// The receiver's side, written apart from Sign: what a webhook consumer would compute.
std::string receiverMAC(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest covers the body's raw bytes. A receiver must hash what arrived on the wire, since
  // parsing and writing the JSON again could change spacing or key order and so the result. HMAC
  // sets len to 32 for SHA-256, less than the buffer holds.
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  static const char* digits = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0x5b becomes "5" then "b", so 32 bytes give 64 digits after the
    // prefix. The buffer must stay unsigned, or bytes from 0x80 up could give a negative index.
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

config::File fileWithJob() {
  config::File f;
  // Three hours behind UTC on the date used here, so a start at 03:00:00Z must be shown as
  // 00:00:00 on the same day.
  f.app.timezone = "America/Sao_Paulo";
  config::BackupJob j;
  j.id = "erp";
  j.name = "ERP Padaria São João";
  j.customer = "Padaria";
  j.enabled = true;
  f.backup_jobs.push_back(j);
  return f;
}

// A run that failed, with passwords and local paths planted in its error and log. The message
// tests search the output for those exact pieces, so changing a text here means changing the lists
// of hidden strings too.
history::RunRecord failedRun() {
  history::RunRecord r;
  r.id = "run-1";
  r.job_id = "erp";
  r.status = tarnwell::history::RunStatus::Failed;
  r.started_at = at("2026-12-17T03:00:00Z");
  // 65 seconds after the start: "1m5s" in the text and 65.0 in the JSON.
  r.finished_at = at("2026-12-17T03:01:05Z");
  // 1572864 bytes, one and a half times 1024 * 1024, shown as "1,5 MB" with a decimal comma. The
  // payload carries the plain byte count.
  r.size = 3 * 1024 * 1024 / 2;
  r.remote_key = "padaria/erp/2026/erp_20261217.fbk.gz";
  r.error = "gbak: senha=Segredo123 recusada ao abrir /home/ana/dados/erp.fdb";
  r.log = "linha 1\n\ngbak: lendo tabelas\npassword: abc123 no arquivo C:\\dados\\erp.fdb\nfim\n";
  return r;
}

// The secret backend is one setting for the whole process, so the fixture keeps the one it found
// and puts it back. Without that, later tests would go on using this test's store.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_ = secrets::CurrentBackend();
    secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
  }
  void TearDown() override { secrets::UseBackend(prev_); }
  std::shared_ptr<secrets::Backend> prev_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(at("2026-12-17T03:02:00Z"));
  Context ctx = Context::Background();
};

// The expected value comes from outside this code, so a mistake made alike in Sign and in
// receiverMAC would still show here.
TEST(Sign, KnownVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Rules, WhichEventsGoOut) {
  struct Case {
    std::string notify_on;
    Kind kind;
    std::string status;
    bool want;
  };
  // An empty notify_on acts as "failure", and the setting is matched without regard to case or
  // surrounding spaces. The choice between failure and always concerns runs: alarms, cleared
  // alarms and tests go out in these cases even though their status is not a failure.
  std::vector<Case> cases = {
      {"", Kind::run, "failure", true},         {"", Kind::run, "success", false},
      {"failure", Kind::run, "success", false}, {"FAILURE", Kind::run, "failure", true},
      {"always", Kind::run, "success", true},   {" Always ", Kind::run, "failure", true},
      {"", Kind::alarm, "alarm", true},         {"", Kind::alarm_cleared, "ok", true},
      {"failure", Kind::test, "test", true},
  };
  for (const auto& c : cases) {
    config::Notifications n;
    n.notify_on = c.notify_on;
    Event e;
    e.kind = c.kind;
    e.status = c.status;
    EXPECT_EQ(Wants(n, e), c.want) << Quote(c.notify_on) << " " << KindName(c.kind) << " " << c.status;
  }
}

TEST(Rules, SettingsThatCannotBeSaved) {
  // Valid settings that each case breaks in one place, so a refusal can be put down to that change
  // alone.
  auto base = [] {
    config::Notifications n;
    n.smtp.host = "smtp.example.com";
    n.smtp.from = "backup@example.com";
    n.smtp.to = {"ana@example.com", "rui@example.com"};
    return n;
  };
  // The base must pass first. If it were refused by itself, the cases below could fail for a
  // reason other than the one they name.
  EXPECT_TRUE(Validate(base()));
  struct Case {
    std::string name;
    std::function<void(config::Notifications&)> change;
    std::string want;  // a piece of the error
  };
  std::vector<Case> cases = {
      {"plain to a remote host", [](auto& n) { n.smtp.security = "none"; }, "sem criptografia"},
      {"unknown security", [](auto& n) { n.smtp.security = "ssl3"; }, "segurança inválida"},
      {"header injection in from", [](auto& n) { n.smtp.from = "a@b.c\r\nBcc: x@y.z"; },
       "remetente inválido"},
      {"no recipient", [](auto& n) { n.smtp.to.clear(); }, "destinatário"},
      {"bad recipient", [](auto& n) { n.smtp.to.push_back("sem-arroba"); }, "destinatário inválido"},
      {"port", [](auto& n) { n.smtp.port = 70000; }, "porta inválida"},
      {"http hook elsewhere",
       [](auto& n) {
         // The second value names a stored secret and is not the secret itself. It is filled in
         // here so that the http address on a remote host is the one thing wrong.
         n.webhooks.push_back({"http://hooks.example.com/x", "r"});
       },
       "https"},
      {"hook without secret",
       [](auto& n) {
         // The reverse of the case above: https is in order, and the empty secret name is what
         // gets refused.
         n.webhooks.push_back({"https://hooks.example.com/x", ""});
       },
       "segredo"},
      {"notify_on", [](auto& n) { n.notify_on = "sometimes"; }, "quando avisar"},
  };
  for (const auto& c : cases) {
    auto n = base();
    c.change(n);
    auto st = Validate(n);
    ASSERT_FALSE(st) << c.name;
    // Looks for a piece of the text, enough to tell which rule refused the settings without tying
    // the test to the full wording. Reading error() needs the ASSERT_FALSE above to have passed.
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << c.name << ": " << st.error().Text();
  }
  auto local = base();
  local.smtp.host = "127.0.0.1";
  local.smtp.security = "none";
  local.webhooks.push_back({"http://localhost:9/hook", "notify/webhook/x"});
  EXPECT_TRUE(Validate(local));
  // IPv6 literals, with or without brackets, and names beside the addresses are accepted.
  for (const char* host : {"::1", "[::1]"}) {
    auto v6 = base();
    v6.smtp.host = host;
    v6.smtp.security = "none";
    EXPECT_TRUE(Validate(v6)) << host;
  }
  auto named = base();
  named.smtp.host = "2001:db8::25";
  named.smtp.from = "Backups Tarnwell <backup@empresa.com.br>";
  // The comma in the second entry stands inside quotes and belongs to the display name. It must
  // not be read as a break between two recipients.
  named.smtp.to = {"José Ávila <jose@empresa.com.br>", "\"Rui, TI\" <rui@empresa.com.br>"};
  EXPECT_TRUE(Validate(named));
  for (const char* bad : {"Nome <sem-arroba>", "a\r\nBcc: x@y.z <a@b.c>", "::1:zz"}) {
    auto n = base();
    // Sorts the bad values by shape: one with neither "@" nor "<" is tried as the host, the others
    // as the sender. Of these three, "::1:zz" goes to the host.
    if (std::string(bad).find('@') == std::string::npos && std::string(bad).find('<') == std::string::npos) n.smtp.host = bad;
    else n.smtp.from = bad;
    EXPECT_FALSE(Validate(n)) << bad;
  }
}

TEST(Message, FactsOfAFailedRunRedacted) {
  auto f = fileWithJob();
  auto rec = failedRun();
  // The event takes the job's name and customer from the configuration, found by the id "erp", and
  // the facts of the run from the record.
  Event e = FromRun(f, "erp", &rec, nullptr, at("2026-12-17T03:02:00Z"));
  EXPECT_EQ(e.status, "failure");
  // The zone matters to the text alone: the body shows local time, while the payload below keeps
  // UTC with a Z.
  std::string body = Body(e, *LoadZone("America/Sao_Paulo"));
  for (const char* want :
       {"Backup: ERP Padaria São João", "Cliente: Padaria", "Situação: falha", "Início: 17/12/2026 00:00:00",
        "Duração: 1m5s", "Tamanho: 1,5 MB", "Arquivo: padaria/erp/2026/erp_20261217.fbk.gz",
        "Últimas linhas do registro:", "gbak: lendo tabelas"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }
  for (const char* hidden : {"Segredo123", "abc123", "/home/ana", "C:\\dados"}) {
    EXPECT_EQ(body.find(hidden), std::string::npos) << hidden << "\n" << body;
  }
  // The mark has to be there. Otherwise the search for hidden strings would also pass if the error
  // and the log had simply been left out.
  EXPECT_NE(body.find("[omitido]"), std::string::npos);
  EXPECT_EQ(Subject(e), "Falha no backup: ERP Padaria São João (Padaria)");

  auto j = nlohmann::json::parse(PayloadJSON(e));
  EXPECT_EQ(j["event"], "run");
  EXPECT_EQ(j["job"]["id"], "erp");
  EXPECT_EQ(j["job"]["name"], "ERP Padaria São João");
  EXPECT_EQ(j["status"], "failure");
  EXPECT_EQ(j["run_id"], "run-1");
  EXPECT_EQ(j["started_at"], "2026-12-17T03:00:00Z");
  EXPECT_EQ(j["finished_at"], "2026-12-17T03:01:05Z");
  EXPECT_EQ(j["duration_sec"], 65.0);
  EXPECT_EQ(j["size_bytes"], 3 * 1024 * 1024 / 2);
  EXPECT_EQ(j["key"], "padaria/erp/2026/erp_20261217.fbk.gz");
  // The payload leaves the machine as the mail does, so its error text must be redacted as well.
  EXPECT_EQ(j["error"].get<std::string>().find("Segredo123"), std::string::npos);
  EXPECT_EQ(j["sent_at"], "2026-12-17T03:02:00Z");
}

TEST(Message, MimeHeaders) {
  config::SmtpSettings s;
  s.from = "backup@example.com";
  s.to = {"ana@example.com", "rui@example.com"};
  // The subject is both long and not plain ASCII, so it needs encoding as well as folding over
  // several lines.
  std::string m = BuildMessage(s, "Falha no backup: Padaria São João — ERP com um nome bem comprido",
                               "Olá\nçã\n", at("2026-12-17T03:02:00Z"));
  EXPECT_NE(m.find("From: Tarnwell <backup@example.com>\r\n"), std::string::npos);
  // A folded header goes on in the next line after a leading space, which is what keeps the second
  // address part of To.
  EXPECT_NE(m.find("To: ana@example.com,\r\n rui@example.com\r\n"), std::string::npos);
  EXPECT_NE(m.find("Date: Thu, 17 Dec 2026 03:02:00 +0000\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Message-ID: <"), std::string::npos);
  EXPECT_NE(m.find("@example.com>\r\n"), std::string::npos);
  EXPECT_NE(m.find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(m.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  // Every header line fits the 78-character limit, the long subject folded.
  size_t end = m.find("\r\n\r\n");
  // Measures the headers alone, up to the first empty line. Lengths are in bytes, which suits
  // encoded headers.
  for (const auto& line : Split(m.substr(0, end), "\r\n")) EXPECT_LE(line.size(), 78u) << line;
  // Two messages never share an id.
  std::string m2 = BuildMessage(s, "x", "y", at("2026-12-17T03:02:00Z"));
  // Cuts out just the id line. The two messages share their sender and their time, so an id made
  // from those alone would be the same in both.
  auto id = [](const std::string& msg) {
    size_t a = msg.find("Message-ID: ");
    return msg.substr(a, msg.find("\r\n", a) - a);
  };
  EXPECT_NE(id(m), id(m2));
}

TEST_F(Secrets, WebhookGetsSignedJSON) {
  RecordingServer srv;
  srv.Answer("POST /hook", 204, "");
  ASSERT_TRUE(secrets::Set("notify/webhook/a1", "segredo-do-gancho"));
  auto f = fileWithJob();
  f.notifications.webhooks.push_back({srv.URL() + "/hook", "notify/webhook/a1"});
  auto rec = failedRun();
  // One outcome comes back for each channel tried. The file sets no mail host, so the webhook's is
  // the only one.
  auto out = NotifyRun(ctx, *clock_, f, "erp", &rec, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok) << out[0].detail;
  // The channel name leaves out the path. A hook's address may carry a token, as one further down
  // does, and this name is meant for display.
  EXPECT_EQ(out[0].channel, "webhook http://127.0.0.1");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-tarnwell-event"), "run");
  EXPECT_EQ(r.Header("x-tarnwell-signature"), receiverMAC("segredo-do-gancho", r.body));
  // Another secret must give another signature, which shows that the key really takes part.
  EXPECT_NE(r.Header("x-tarnwell-signature"), receiverMAC("outro-segredo", r.body));
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["job"]["id"], "erp");
  EXPECT_EQ(j["status"], "failure");
  EXPECT_EQ(r.body.find("segredo-do-gancho"), std::string::npos);

  // A success is not sent on "failure only", and is on "always".
  rec.status = tarnwell::history::RunStatus::Success;
  rec.error.clear();
  // An event the rules hold back gives an empty list, not a failed outcome, and the receiver's
  // count stays at one.
  EXPECT_TRUE(NotifyRun(ctx, *clock_, f, "erp", &rec, nullptr).empty());
  EXPECT_EQ(srv.Requests().size(), 1u);
  f.notifications.notify_on = "always";
  ASSERT_EQ(NotifyRun(ctx, *clock_, f, "erp", &rec, nullptr).size(), 1u);
  ASSERT_EQ(srv.Requests().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(srv.Requests()[1].body)["status"], "success");
}

TEST_F(Secrets, WebhookRetriedAfter503WithBackoff) {
  RecordingServer srv;
  // The handler runs on the server's thread while the test reads the count, hence the atomic.
  std::atomic<int> calls{0};
  srv.On("POST /hook", [&](const httplib::Request&, httplib::Response& res) {
    // Calls 1 and 2 get 503 and call 3 gets 200, so a delivery that keeps trying succeeds on its
    // third attempt.
    res.status = ++calls <= 2 ? 503 : 200;
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(secrets::Set("notify/webhook/b2", "s3gr3d0"));
  auto f = fileWithJob();
  f.notifications.webhooks.push_back({srv.URL() + "/hook", "notify/webhook/b2"});
  auto rec = failedRun();
  auto out = NotifyRun(ctx, *clock_, f, "erp", &rec, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].ok) << out[0].detail;
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The same delivery each time, signed the same.
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  EXPECT_EQ(reqs[0].Header("x-tarnwell-delivery"), reqs[2].Header("x-tarnwell-delivery"));
  EXPECT_EQ(reqs[2].Header("x-tarnwell-signature"), receiverMAC("s3gr3d0", reqs[2].body));
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["event"], "run");
  // The wait doubles between attempts: 2 s after the first 503, 4 s after the second, and none
  // after the success.
  std::vector<std::chrono::nanoseconds> want = {2s, 4s};
  EXPECT_EQ(clock_->Sleeps(), want);
}

TEST_F(Secrets, WebhookRetriedAfterATimeOut) {
  RecordingServer srv;
  std::atomic<int> calls{0};
  srv.On("POST /slow", [&](const httplib::Request&, httplib::Response& res) {
    if (++calls == 1) std::this_thread::sleep_for(800ms);  // past the attempt's limit
    res.status = 200;
  });
  HookDelivery d{srv.URL() + "/slow", "k", "test"};
  // Far below the 800 ms the handler sleeps on its first call, so that attempt must run out of
  // time. The second is answered at once.
  d.timeout = 200ms;
  auto st = Deliver(ctx, d, "{}", *clock_);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(clock_->Sleeps(), std::vector<std::chrono::nanoseconds>{2s});
}

TEST_F(Secrets, WebhookGivesUpWithTheLastAnswer) {
  RecordingServer srv;
  srv.Answer("POST /down", 500, "{}");
  srv.Answer("POST /forbidden", 403, "{}");
  ASSERT_TRUE(secrets::Set("notify/webhook/c3", "x"));
  auto f = fileWithJob();
  // Four ways to fail: a server error, a refusal, a secret that was not stored, and a port where
  // nobody listens. The outcomes are checked by index, so they must keep this order.
  f.notifications.webhooks = {
      {srv.URL() + "/down", "notify/webhook/c3"},
      {srv.URL() + "/forbidden", "notify/webhook/c3"},
      {srv.URL() + "/nosecret", "notify/webhook/missing"},
      {"http://127.0.0.1:" + std::to_string(testenv::FreeLoopbackPort()) + "/x?token=tk-9",
       "notify/webhook/c3"}};
  auto rec = failedRun();
  auto out = NotifyRun(ctx, *clock_, f, "erp", &rec, nullptr);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].detail, "o receptor respondeu 500");
  EXPECT_EQ(out[1].detail, "o receptor respondeu 403");
  EXPECT_EQ(out[2].detail, "o webhook não tem segredo guardado");
  EXPECT_NE(out[3].detail.find("sem resposta do receptor"), std::string::npos) << out[3].detail;
  // The address has a token in its query, and the failure text must not repeat it.
  EXPECT_EQ(out[3].detail.find("tk-9"), std::string::npos) << out[3].detail;
  int down = 0, forbidden = 0;
  for (const auto& r : srv.Requests()) {
    down += r.path == "/down";
    forbidden += r.path == "/forbidden";
  }
  // The first attempt and three more.
  EXPECT_EQ(down, 4);       // 5xx: tried again
  EXPECT_EQ(forbidden, 1);  // a refusal is final
  for (const auto& o : out) EXPECT_FALSE(o.ok);
  // A test (a button, the command) is tried once: the person waiting sees the first answer.
  srv.Clear();
  // Uses the same hooks, and /down still answers 500, so the count of one below comes from how a
  // test is sent and not from a better answer.
  out = SendTest(ctx, *clock_, f);
  EXPECT_EQ(out[0].detail, "o receptor respondeu 500");
  down = 0;
  for (const auto& r : srv.Requests()) down += r.path == "/down";
  EXPECT_EQ(down, 1);
}

}  // namespace
}  // namespace tarnwell::notify
