#include "mailreport/mailreport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "history/sqlite_store.h"
#include "secrets/secrets.h"
#include "support/testenv.h"
#include "support/recording_server.h"
#include "version/version.h"

namespace tarnwell::mailreport {
namespace {

using testenv::RecordingServer;
const std::string kTokenRef(secrets::kMailTokenRef);

class MailReport : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_ = secrets::CurrentBackend();
    secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
  }
  void TearDown() override { secrets::UseBackend(prev_); }
  std::shared_ptr<secrets::Backend> prev_;
  RecordingServer srv;
  Context ctx = Context::Background();
};

TEST(Endpoint, Rules) {
  std::vector<std::pair<std::string, std::string>> ok = {
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://localhost", "http://localhost"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"https://reports.example.com/", "https://reports.example.com"},
      {"  https://reports.example.com/base//  ", "https://reports.example.com/base"},
      {"HTTPS://Reports.Example.com", "https://Reports.Example.com"},
      {"http://LOCALHOST:8080/", "http://LOCALHOST:8080"},
  };
  for (const auto& [in, want] : ok) {
    auto e = Endpoint(in);
    ASSERT_TRUE(e.has_value()) << in << ": " << e.error().Text();
    EXPECT_EQ(*e, want) << in;
  }
  std::vector<std::pair<std::string, std::string_view>> bad = {
      {"http://example.com", kHTTPSOnly},  {"http://127.0.0.2:80", kHTTPSOnly},
      {"ftp://example.com", kHTTPSOnly},   {"http://localhost.example.com", kHTTPSOnly},
      {"not a url", kInvalidEndpoint},     {"example.com/api", kInvalidEndpoint},
      {"https://", kInvalidEndpoint},
  };
  for (const auto& [in, want] : bad) {
    auto e = Endpoint(in);
    ASSERT_FALSE(e.has_value()) << in;
    EXPECT_EQ(e.error().Text(), want) << in;
  }
}

TEST(Endpoint, BlankSettingUsesTheBuiltInAddress) {
  for (std::string blank : {"", "   "}) {
    auto e = Endpoint(blank);
    if (version::DefaultMailReportURL().empty()) {
      // Nothing built in: refused like an invalid address, so nothing is ever sent by default.
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().Text(), kInvalidEndpoint);
    } else {
      ASSERT_TRUE(e.has_value()) << e.error().Text();
      EXPECT_TRUE(e->starts_with("https://")) << *e;
    }
  }
}

TEST_F(MailReport, RegisterSendsTheAddressWithoutAToken) {
  ASSERT_TRUE(secrets::Set(kTokenRef, "tok").has_value());
  srv.Answer("POST /api/mail/register", 200, R"({"pending_id":"p-1","extra":1})");
  auto id = Register(ctx, srv.URL() + "/", "ana@example.com");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "p-1");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/mail/register");
  EXPECT_EQ(reqs[0].body, R"({"email":"ana@example.com"})");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  for (const char* h : {"authorization", "accept", "expect", "user-agent"}) EXPECT_FALSE(reqs[0].Has(h)) << h;
}

TEST_F(MailReport, RegisterAnswers) {
  struct c {
    int status;
    std::string body;
    std::string want;  // error text
  };
  std::vector<c> cases = {
      {200, R"({"error":"limite diário atingido"})", "limite diário atingido"},
      {200, R"({})", std::string(kNoPendingID)},
      {200, "", std::string(kNoPendingID)},
      {429, R"({"error":"muitas tentativas"})", "muitas tentativas"},
      {500, "oops", std::string(kUnreachable)},
      {502, R"({"error":""})", std::string(kUnreachable)},
      {200, "not json", std::string(kBadAnswer)},
      {200, R"({"pending_id":5})", std::string(kBadAnswer)},
      {200, R"(["p"])", std::string(kBadAnswer)},
  };
  for (const auto& k : cases) {
    srv.Answer("POST /api/mail/register", k.status, k.body);
    auto id = Register(ctx, srv.URL(), "a@b.c");
    ASSERT_FALSE(id.has_value()) << k.body;
    EXPECT_EQ(id.error().Text(), k.want) << k.status << " " << k.body;
  }
}

TEST_F(MailReport, AnswersAreReadUpTo8192Bytes) {
  // Valid JSON within the first 8192 bytes: the padding after it is never read.
  srv.Answer("POST /api/mail/register", 200, R"({"pending_id":"p-2"})" + std::string(20000, ' ') + "garbage");
  auto id = Register(ctx, srv.URL(), "a@b.c");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "p-2");
  // A document that ends past the limit arrives cut, so it is not valid.
  srv.Answer("POST /api/mail/register", 200, R"({"pending_id":")" + std::string(9000, 'x') + R"("})");
  auto cut = Register(ctx, srv.URL(), "a@b.c");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), kBadAnswer);
}

TEST_F(MailReport, UnreachableServiceAndRefusedAddresses) {
  std::string url;
  {
    RecordingServer gone;
    url = gone.URL();
  }
  auto id = Register(ctx, url, "a@b.c");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), kUnreachable);
  auto bad = Register(ctx, "http://example.com", "a@b.c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), kHTTPSOnly);
}

TEST_F(MailReport, ConfirmStoresTheToken) {
  srv.Answer("POST /api/mail/confirm", 200, R"({"token":"tok-1"})");
  auto tok = Confirm(ctx, srv.URL(), "p-1", "  123456\n");
  ASSERT_TRUE(tok.has_value()) << tok.error().Text();
  EXPECT_EQ(*tok, "tok-1");
  EXPECT_EQ(secrets::Get(kTokenRef).value_or(""), "tok-1");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"code":"123456","pending_id":"p-1"})");
  EXPECT_FALSE(reqs[0].Has("authorization"));
}

TEST_F(MailReport, ConfirmRetriesWithoutAStaleToken) {
  ASSERT_TRUE(secrets::Set(kTokenRef, " old-token \n").has_value());
  srv.On("POST /api/mail/confirm", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Authorization")) {
      res.status = 401;
      res.set_content(R"({"error":"instalação não autorizada"})", "application/json");
      return;
    }
    res.set_content(R"({"token":"new-token"})", "application/json");
  });
  auto tok = Confirm(ctx, srv.URL(), "p-1", "654321");
  ASSERT_TRUE(tok.has_value()) << tok.error().Text();
  EXPECT_EQ(*tok, "new-token");
  EXPECT_EQ(secrets::Get(kTokenRef).value_or(""), "new-token");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer old-token");
  EXPECT_FALSE(reqs[1].Has("authorization"));
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

TEST_F(MailReport, ConfirmOtherRefusalsAreNotRetried) {
  ASSERT_TRUE(secrets::Set(kTokenRef, "tok").has_value());
  srv.Answer("POST /api/mail/confirm", 400, R"({"error":"código incorreto"})");
  auto tok = Confirm(ctx, srv.URL(), "p-1", "000000");
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().Text(), "código incorreto");
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(secrets::Get(kTokenRef).value_or(""), "tok");
}

TEST_F(MailReport, ConfirmWithAnEmptyTokenStoresNothing) {
  srv.Answer("POST /api/mail/confirm", 200, R"({"token":""})");
  auto tok = Confirm(ctx, srv.URL(), "p-1", "123456");
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(*tok, "");
  EXPECT_TRUE(secrets::IsNotFound(secrets::Get(kTokenRef).error()));
}

class failingWrites : public secrets::MemoryBackend {
 public:
  Status Write(const std::string&, const std::string&, const std::string&) override {
    return Failf("keyring locked");
  }
};

TEST_F(MailReport, ConfirmReportsATokenThatCannotBeStored) {
  secrets::UseBackend(std::make_shared<failingWrites>());
  srv.Answer("POST /api/mail/confirm", 200, R"({"token":"t"})");
  auto tok = Confirm(ctx, srv.URL(), "p-1", "123456");
  ASSERT_FALSE(tok.has_value());
  EXPECT_TRUE(tok.error().Text().starts_with("não foi possível guardar o token: ")) << tok.error().Text();
  EXPECT_NE(tok.error().Text().find("keyring locked"), std::string::npos);
}

TEST_F(MailReport, RecipientsNeedAToken) {
  auto none = Recipients(ctx, srv.URL());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(srv.Requests().empty());

  ASSERT_TRUE(secrets::Set(kTokenRef, "tok").has_value());
  srv.Answer("GET /api/mail/recipients", 200, R"({"emails":["ana@example.com","bia@example.com"]})");
  auto list = Recipients(ctx, srv.URL());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<std::string>{"ana@example.com", "bia@example.com"}));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok");
  EXPECT_FALSE(reqs[0].Has("content-type"));
  EXPECT_EQ(reqs[0].body, "");

  srv.Answer("GET /api/mail/recipients", 200, R"({})");
  EXPECT_TRUE(Recipients(ctx, srv.URL()).value().empty());
  srv.Answer("GET /api/mail/recipients", 403, R"({"error":"instalação não autorizada"})");
  EXPECT_EQ(Recipients(ctx, srv.URL()).error().Text(), "instalação não autorizada");
}

TEST_F(MailReport, TokenReaderHookFailureMeansNoToken) {
  auto prev = SetTokenReader([]() -> Result<std::string> { return Failf("keyring unavailable"); });
  auto list = Recipients(ctx, srv.URL());
  auto rm = Remove(ctx, srv.URL(), "a@b.c");
  SetTokenReader(prev);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  ASSERT_FALSE(rm.has_value());
  EXPECT_EQ(rm.error().Text(), kNoToken);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(MailReport, RemoveWithRevocationDeletesTheToken) {
  auto none = Remove(ctx, srv.URL(), "ana@example.com");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), kNoToken);
  EXPECT_TRUE(srv.Requests().empty());

  ASSERT_TRUE(secrets::Set(kTokenRef, "tok").has_value());
  srv.Answer("POST /api/mail/remove", 200, R"({"revoked":false})");
  auto kept = Remove(ctx, srv.URL(), "ana@example.com");
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(*kept);
  EXPECT_EQ(secrets::Get(kTokenRef).value_or(""), "tok");

  srv.Answer("POST /api/mail/remove", 200, R"({"revoked":true})");
  auto gone = Remove(ctx, srv.URL(), "bia@example.com");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(secrets::IsNotFound(secrets::Get(kTokenRef).error()));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"email":"bia@example.com"})");
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer tok");
  // The list now reads as empty without asking.
  srv.Clear();
  EXPECT_TRUE(Recipients(ctx, srv.URL()).value().empty());
  EXPECT_TRUE(srv.Requests().empty());
}

config::File reportDoc(const std::string& url, bool enabled = true) {
  config::File f;
  f.app.mail_report_enabled = enabled;
  f.app.mail_report_url = url;
  config::BackupJob j;
  j.id = "diario";
  j.name = "Banco\tprincipal\n da loja";
  f.backup_jobs.push_back(j);
  config::BackupJob blank;
  blank.id = "sem-nome";
  blank.name = "   ";
  f.backup_jobs.push_back(blank);
  return f;
}

TEST_F(MailReport, NotifySendsARedactedReport) {
  ASSERT_TRUE(secrets::Set(kTokenRef, " tok \n").has_value());
  srv.Answer("POST /api/mail/report", 202, "");
  auto doc = reportDoc(srv.URL());
  RunInfo run{"run-1", "failed_upload",
              "upload C:\\dados\\loja.fbk falhou: senha=abc123 e chave AKIAABCDEFGHIJKLMNOP\nem /home/ana/x",
              *ParseRFC3339("2026-03-10T10:00:00.75-03:00"), 1234};
  Notify(ctx, &doc, "diario", &run, nullptr);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/mail/report");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"run_id":"run-1","job_name":"Banco principal da loja","status":"failure",)"
            R"("finished_at":"2026-03-10T13:00:00Z","size_bytes":1234,)"
            R"("error":"upload [omitido] falhou: [omitido] e chave [omitido] em [omitido]"})");
}

TEST_F(MailReport, NotifyStatusErrorAndTime) {
  ASSERT_TRUE(secrets::Set(kTokenRef, "tok").has_value());
  auto doc = reportDoc("http://localhost:1");
  std::vector<std::string> bodies;
  auto prev = SetPoster([&](const Context&, const std::string& url, const std::string& token,
                            const std::string& body) -> Status {
    EXPECT_EQ(url, "http://localhost:1/api/mail/report");
    EXPECT_EQ(token, "tok");
    bodies.push_back(body);
    return Failf("ignored");
  });
  SysTime fin = *ParseRFC3339("2026-03-10T10:00:00Z");
  RunInfo ok{"r1", "success", "", fin, 10};
  Notify(ctx, &doc, "diario", &ok, nullptr);
  Error runErr("gbak: exit status 1");
  Notify(ctx, &doc, "sem-nome", &ok, &runErr);
  RunInfo open{"r2", "running", "", std::nullopt, 0};
  auto before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  Notify(ctx, &doc, "nao-existe", &open, nullptr);
  auto after = std::chrono::system_clock::now();
  SetPoster(prev);
  ASSERT_EQ(bodies.size(), 3u);
  auto a = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(a["status"], "success");
  EXPECT_EQ(a["error"], "");
  EXPECT_EQ(a["finished_at"], "2026-03-10T10:00:00Z");
  auto b = nlohmann::json::parse(bodies[1]);
  EXPECT_EQ(b["status"], "failure");
  EXPECT_EQ(b["error"], "gbak: exit status 1");
  EXPECT_EQ(b["job_name"], "sem-nome");
  auto c = nlohmann::json::parse(bodies[2]);
  EXPECT_EQ(c["job_name"], "nao-existe");
  EXPECT_EQ(c["status"], "failure");
  EXPECT_EQ(c["size_bytes"], 0);
  auto t = ParseRFC3339(c["finished_at"].get<std::string>());
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
}

// The report of a run as the history holds it: a run with no end recorded is reported as ending now.
TEST_F(MailReport, NotifyTakesTheEndFromTheHistoryRecord) {
  ASSERT_TRUE(secrets::Set(kTokenRef, "tok").has_value());
  srv.Answer("POST /api/mail/report", 202, "");
  auto doc = reportDoc(srv.URL());
  testenv::TempDir dir;
  auto store = history::OpenSQLite(dir.str());
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  SysTime start = *ParseRFC3339("2026-03-10T09:00:00Z");
  history::RunRecord open{.id = "open", .job_id = "diario", .started_at = start, .status = history::RunStatus::Running};
  history::RunRecord ended{.id = "ended",
                        .job_id = "diario",
                        .started_at = start,
                        .finished_at = *ParseRFC3339("2026-03-10T09:30:00Z"),
                        .status = history::RunStatus::Success,
                        .size = 5};
  for (const auto& r : {open, ended}) ASSERT_TRUE((*store)->InsertRun(ctx, r).has_value());

  struct Case {
    std::string id;
    std::optional<std::string> want;  // none: the time of the report
  } cases[] = {{"open", std::nullopt}, {"ended", "2026-03-10T09:30:00Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    srv.Clear();
    auto rec = (*store)->GetRun(ctx, c.id);
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    RunInfo run = RunInfoFromRecord(*rec);
    auto before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    Notify(ctx, &doc, "diario", &run, nullptr);
    auto after = std::chrono::system_clock::now();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["run_id"], c.id);
    std::string text = body["finished_at"].get<std::string>();
    if (c.want) {
      EXPECT_EQ(text, *c.want);
      continue;
    }
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_GE(*t, before) << text;
    EXPECT_LE(*t, after) << text;
  }
  ASSERT_TRUE((*store)->Close().has_value());
}

TEST_F(MailReport, NotifySendsNothingWhenItShouldNot) {
  srv.Answer("POST /api/mail/report", 200, "");
  RunInfo run{"run-1", "success", "", *ParseRFC3339("2026-03-10T10:00:00Z"), 1};
  RunInfo blankID{"  ", "success", "", {}, 1};
  auto on = reportDoc(srv.URL());
  auto off = reportDoc(srv.URL(), false);
  Notify(ctx, &on, "diario", &run, nullptr);  // no token stored
  ASSERT_TRUE(secrets::Set(kTokenRef, "tok").has_value());
  Notify(ctx, &off, "diario", &run, nullptr);  // reports off
  Notify(ctx, nullptr, "diario", &run, nullptr);
  Notify(ctx, &on, "diario", nullptr, nullptr);
  Notify(ctx, &on, "diario", &blankID, nullptr);
  auto insecure = reportDoc("http://example.com");
  Notify(ctx, &insecure, "diario", &run, nullptr);
  ASSERT_TRUE(secrets::Set(kTokenRef, "   ").has_value());
  Notify(ctx, &on, "diario", &run, nullptr);  // blank token
  EXPECT_TRUE(srv.Requests().empty());
  ASSERT_TRUE(secrets::Set(kTokenRef, "tok").has_value());
  Notify(ctx, &on, "diario", &run, nullptr);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(MailReport, DefaultPostReportsRefusal) {
  srv.Answer("POST /api/mail/report", 500, "");
  auto st = defaultPost(ctx, srv.URL() + "/api/mail/report", "tok", "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "relatório não enviado (500)");
  srv.Answer("POST /api/mail/report", 204, "");
  EXPECT_TRUE(defaultPost(ctx, srv.URL() + "/api/mail/report", "tok", "{}").has_value());
}

TEST(Redact, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"falha ao abrir C:\\dados\\banco.fdb agora", "falha ao abrir [omitido] agora"},
      {"arquivo \"D:/bk/loja.fbk\" sumiu", "arquivo \"[omitido]\" sumiu"},
      {"\\\\servidor\\share\\x.fbk falhou", "[omitido] falhou"},
      {"erro em /home/ana/db.fdb e /TMP/x", "erro em [omitido] e [omitido]"},
      // Every path alike, wherever it starts, as a run log writes them.
      {"dsn: 127.0.0.1/3050:/srv/db/erp.fdb", "dsn: 127.0.0.1/3050:[omitido]"},
      {"comando: gbak -b /dados/erp.fdb <temp.fbk>", "comando: gbak -b [omitido] <temp.fbk>"},
      {"caminho=/mnt/bk/x.fbk (local)", "caminho=[omitido] (local)"},
      {"taxa 3/4 e/ou /etc", "taxa 3/4 e/ou /etc"},
      {"senha=abc123 ok", "[omitido] ok"},
      {"token: xyz fim", "[omitido] fim"},
      {"Password : hunter2 end", "[omitido] end"},
      {"api-key=K1 apikey=K2", "[omitido] [omitido]"},
      {"chave AKIAABCDEFGHIJKLMNOP usada", "chave [omitido] usada"},
      {"Authorization: Bearer abcdefghijklmnop", "Authorization: [omitido]"},
      {"Bearer abc curto", "Bearer abc curto"},
      {"falha em https://example.com/x ok", "falha em http[omitido] ok"},
      {"linha1\nlinha2\t\tfim  ", "linha1 linha2 fim"},
      {"  \r\n ", ""},
      {"byte \xff quebrado", "byte \xEF\xBF\xBD quebrado"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redact(in), want) << in;
  EXPECT_EQ(Redact(std::string(500, 'x')), std::string(180, 'x'));
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  std::string want180;
  for (int i = 0; i < 180; ++i) want180 += "é";
  EXPECT_EQ(Redact(accents), want180);
}

// Inputs the fuzz target found: the result keeps its shape whatever the text.
TEST(Redact, CutAfterABlankLeavesNoTrailingBlank) {
  EXPECT_EQ(Redact(std::string(179, 'x') + " y"), std::string(179, 'x'));
  EXPECT_EQ(Redact(std::string(179, 'x') + "\t\n  yz"), std::string(179, 'x'));
  EXPECT_EQ(clipJob(std::string(79, 'j') + " k"), std::string(79, 'j'));
}

// A notification's log line is redacted alike, and a long one ends on a whole word and says it was cut.
TEST(Redact, LogLinesCutOnAWordAndMarked) {
  std::string words;
  while (words.size() < 400) words += "pasta recusada ";
  std::string cut = RedactLogLine("pastas recusadas: a conta firebird não alcança /srv/dados/x : " + words);
  EXPECT_EQ(cut.rfind("pastas recusadas: a conta firebird não alcança [omitido] : pasta recusada", 0), 0u) << cut;
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026") << cut;
  std::string body = cut.substr(0, cut.size() - 3);
  EXPECT_TRUE(body.ends_with("pasta") || body.ends_with("recusada")) << cut;
  size_t points = 0;
  for (unsigned char c : cut) points += (c & 0xC0) != 0x80;
  EXPECT_LE(points, kLogLineMax);
  // A short line is whole and unmarked; one word longer than a line is cut inside it.
  EXPECT_EQ(RedactLogLine("caminho: rede (TCP) (service_manager: off)"), "caminho: rede (TCP) (service_manager: off)");
  std::string one = RedactLogLine(std::string(400, 'x'));
  EXPECT_EQ(one, std::string(kLogLineMax - 1, 'x') + "\u2026");
}

TEST(Redact, UnicodeBlanksDoNotHideSecrets) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"senha\u00a0:abc,fim\u2003ok", "[omitido] ok"},
      {"token\u2003=xyz fim", "[omitido] fim"},
      {"password\u3000:\u3000hunter2 fim", "[omitido] fim"},
      {"Authorization: Bearer\u00a0abcdefghijklmnop", "Authorization: [omitido]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redact(in), want) << in;
}

TEST(ClipJob, Table) {
  EXPECT_EQ(clipJob("   "), "backup");
  EXPECT_EQ(clipJob(""), "backup");
  EXPECT_EQ(clipJob("a\tb\n  c"), "a b c");
  EXPECT_EQ(clipJob(std::string(100, 'j')), std::string(80, 'j'));
  EXPECT_EQ(clipJob("Loja C:\\x"), "Loja C:\\x");  // names are not redacted
}

}  // namespace
}  // namespace tarnwell::mailreport
