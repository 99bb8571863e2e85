/*
 * Drives the real program over HTTP and checks its answers, its config file, its run history, its
 * stderr text and its exit status. start() launches it in the fixture's own data folder, and
 * createThroughPages() saves a connection, a local destination and a job by the calls the pages
 * use. A test that checks what outlives the process calls Stop() and then start() again on the
 * same folder. To act on a backup while it runs, a test polls the progress or the history until
 * the run shows up. The database, its login and the mail server come from environment variables.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "gui/headless.h"
#include "support/recording_server.h"
#include "platform/file.h"

using namespace tarnwell;
using nlohmann::json;
using testenv::Env;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Gives the member names alone, so a comparison with an expected set fails on a missing member and
// on an added one, whatever their order or values.
std::set<std::string> keysOf(const json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// The order of the fields matters. dest is built from dir, so it must follow it, and svc comes
// last so that it is destroyed first: the program is stopped before the destructor of its data
// folder runs. Each test gets a new fixture, and so a folder of its own.
class ServiceTest : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  std::string dest = dir.str() + "/dest";
  std::unique_ptr<testenv::Headless> svc;

  void SetUp() override {
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
    fs::create_directories(dest);
  }
  // Without text the folder is left as it is: a first start finds no config, and a later one reads
  // what the previous process saved. With text, config.yaml is written before the launch, because
  // the program has to find it when it starts.
  void start(const std::string& configYAML = "") {
    if (!configYAML.empty()) {
      fs::create_directories(dir.path() / "Tarnwell");
      ASSERT_TRUE(platform::WriteFileAtomic(dir.str() + "/Tarnwell/config.yaml", configYAML, 0600));
    }
    // The new process is launched before the assignment destroys the old one, so a restart has to
    // call Stop() first. Otherwise two processes would share the folder for a while, and the
    // second would serve the pages without scheduling any job.
    svc = std::make_unique<testenv::Headless>(std::map<std::string, std::string>{
        {"APPDATA", dir.str()}, {"TMPDIR", dir.str()}, {"XDG_CACHE_HOME", dir.str() + "/cache"}});
  }
  // The demo connection, a local folder and a job, created as the pages do.
  void createThroughPages(const std::string& preCommand = "") {
    // Port 0 asks for the default and reads back as 3050. The plugin and the password reference
    // are not sent either; they read back as Srp256 and fb/demo/password.
    auto fb = svc->Call("SaveFirebirdProfile",
                        {{{"profile",
                           {{"id", "demo"},
                            {"name", "Demo"},
                            {"host", Env("TARNWELL_TEST_FB_HOST")},
                            {"port", 0},
                            {"database", Env("TARNWELL_TEST_FB_DATABASE")},
                            {"user", Env("TARNWELL_TEST_FB_USER")}}},
                          {"password", Env("TARNWELL_TEST_FB_PASSWORD")}}});
    ASSERT_EQ(fb.status, 200) << fb.body;
    // The provider is sent in capitals with an endpoint, which a local folder has no use for. It
    // reads back as "local" with an empty endpoint, which the ListCloudProfiles case checks.
    auto cloud = svc->Call("SaveCloudProfile", {{{"profile", {{"id", "pasta"}, {"provider", "LOCAL"}, {"base_path", dest}, {"endpoint", "x"}}}}});
    ASSERT_EQ(cloud.status, 200) << cloud.body;
    // The job has no schedule, so it runs only when a test asks for it. The scheduler's job count
    // of 0 and the later search for an empty schedule in the YAML both rest on that. It has no
    // path template either, so it gets the default one.
    json job = {{"id", "daily"}, {"name", "Diário"}, {"firebird_profile_id", "demo"}, {"cloud_profile_id", "pasta"},
                {"enabled", true}, {"compress", true}, {"gbak_options", {{"verbose", true}}}};
    // The pre-action runs before the backup itself, so a sleep here keeps a run open long enough
    // for a test to watch it, refuse a second one or cancel it.
    if (!preCommand.empty()) {
      job["pre_actions"] = json::array({{{"id", "a1"}, {"type", "command"}, {"enabled", true}, {"command", preCommand}}});
    }
    auto j = svc->Call("SaveJob", {{{"job", job}}});
    ASSERT_EQ(j.status, 200) << j.body;
  }
};

}  // namespace

// The order of the parts matters, since they share one process: the tables expect a single
// connection, so the one with the wrong password is saved only after them. The refused deletions
// in the second table leave the records in place.
TEST_F(ServiceTest, MethodsAnswerWithTheirShapes) {
  start();
  createThroughPages();
  struct Case {
    std::string method;
    json args;
    // Gets the parsed body. A failing ASSERT inside it leaves just this function, so the loop goes
    // on to the next method and the trace names the one that failed.
    std::function<void(const json&)> check;
  } cases[] = {
      {"AppVersion", json::array(), [](const json& j) { EXPECT_EQ(j, "1.3.1"); }},
      {"ConfigPath", json::array(), [&](const json& j) { EXPECT_EQ(j, dir.str() + "/Tarnwell/config.yaml"); }},
      {"GetConfig", json::array(),
       [](const json& j) {
         EXPECT_EQ(keysOf(j),
                   (std::set<std::string>{"app", "firebird_profiles", "cloud_profiles", "backup_jobs", "notifications"}));
         // In a new config this member is sent with a null value, neither true nor false.
         EXPECT_TRUE(j["app"]["check_updates"].is_null());
       }},
      {"ListFirebirdProfiles", json::array(),
       [](const json& j) {
         ASSERT_EQ(j.size(), 1u);
         EXPECT_EQ(j[0]["port"], 3050);
         EXPECT_EQ(j[0]["auth_plugin"], "Srp256");
         EXPECT_EQ(j[0]["password_ref"], "fb/demo/password");
       }},
      {"ListCloudProfiles", json::array(),
       [](const json& j) {
         EXPECT_EQ(j[0]["provider"], "local");
         EXPECT_EQ(j[0]["endpoint"], "");
         EXPECT_EQ(j[0]["access_key_ref"], "");
       }},
      {"ListJobs", json::array(),
       [](const json& j) {
         // The job was saved without a template, so this is the default, filled in by the service.
         EXPECT_EQ(j[0]["path_template"], "{prefix}/{customer}/{database}/{yyyy}/{mm}/{dd}/{job_name}_{HHmmss}.fbk");
       }},
      {"GetJob", {"daily"}, [](const json& j) { EXPECT_EQ(j["name"], "Diário"); }},
      {"FirebirdSecretStatus", {"demo"},
       [](const json& j) {
         EXPECT_EQ(j, (json{{"has_password", true}, {"has_access_key", false}, {"has_secret_key", false},
                            {"has_archive_password", false}}));
       }},
      {"CloudSecretStatus", {"pasta"},
       [](const json& j) { EXPECT_TRUE(j["has_access_key"].get<bool>() && j["has_secret_key"].get<bool>()); }},
      {"CloudSecretStatus", {"nope"}, [](const json& j) { EXPECT_FALSE(j["has_access_key"].get<bool>()); }},
      {"JobArchivePasswordStatus", {"daily"}, [](const json& j) { EXPECT_FALSE(j["has_archive_password"].get<bool>()); }},
      {"TestFirebird", {"demo"},
       [](const json& j) {
         EXPECT_EQ(keysOf(j), (std::set<std::string>{"ok", "title", "message", "hint", "log"}));
         EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
         EXPECT_EQ(j["title"], "Conexão OK");
       }},
      {"TestCloud", {"pasta"},
       [](const json& j) {
         EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
         EXPECT_EQ(j["title"], "Pasta OK");
       }},
      {"PathPreview", {""}, [](const json& j) { EXPECT_EQ(j, "firebird/acme/demo/2026/06/01/daily_023000.fbk"); }},
      {"DefaultPathTemplate", json::array(), [](const json& j) { EXPECT_TRUE(j.get<std::string>().starts_with("{prefix}")); }},
      {"CronPresets", json::array(), [](const json& j) { EXPECT_EQ(j["weekdays_2am"], "0 2 * * 1-5"); }},
      {"GetProgress", json::array(),
       [](const json& j) {
         EXPECT_EQ(keysOf(j), (std::set<std::string>{"stage", "percent", "message", "run_id", "job_id", "log",
                                                      "status", "active"}));
         EXPECT_FALSE(j["active"].get<bool>());
       }},
      {"GetSchedulerStatus", json::array(),
       [](const json& j) {
         // The job exists but has no schedule, so it is not counted. Comparing the whole object
         // also catches a member that was added or dropped.
         EXPECT_EQ(j, (json{{"running", true}, {"job_count", 0}, {"supported", true}, {"message", ""},
                            {"shell", "headless"}, {"skipped", json::array()}, {"problems", json::array()},
                            {"timezone", "America/Sao_Paulo"}}));
       }},
      {"GetMailStatus", json::array(),
       [](const json& j) { EXPECT_EQ(j, (json{{"enabled", false}, {"emails", json::array()}, {"has_token", false}})); }},
      {"GetAutostartStatus", json::array(),
       [](const json& j) {
         EXPECT_TRUE(j["supported"].get<bool>());
         // The message is left out altogether here, whereas GetSchedulerStatus sends an empty one.
         EXPECT_FALSE(j.contains("message"));
       }},
      {"ListRuns", {"", 0}, [](const json& j) { EXPECT_TRUE(j.is_array()); }},
      {"GetAWSSetupLinks", {"backups", "sa-east-1", "fb"},
       [](const json& j) { EXPECT_NE(j.dump().find("backups"), std::string::npos) << j.dump(); }},
  };
  for (const auto& c : cases) {
    auto a = svc->Call(c.method, c.args);
    // Without a 200 the body has another shape, and the check would report misleading differences,
    // so the test ends here.
    ASSERT_EQ(a.status, 200) << c.method << ": " << a.body;
    SCOPED_TRACE(c.method);
    c.check(a.json());
  }
  // Failures come back as the error's text.
  struct Fails {
    // The defaults describe a failure that has no kind of its own: status 500, kind "error", no
    // field. A row spells out only what differs, so the refused DeleteFirebirdProfile gives just
    // its text, while an unknown job adds 404 and "not_found".
    std::string method;
    json args;
    std::string text;
    int status = 500;
    std::string kind = "error";
    std::string field = "";
  } fails[] = {
      {"DeleteFirebirdProfile", {"demo"}, "conexão \"demo\" está em uso pelo job \"Diário\" — remova ou altere o job antes"},
      {"DeleteCloudProfile", {"nope"}, "destino \"nope\" não encontrado", 404, "not_found"},
      {"SaveJob", {{{"job", {{"id", ""}}}}}, "informe o ID do backup", 400, "invalid", "id"},
      {"SaveCloudProfile", {{{"profile", {{"id", "x"}, {"provider", "Local"}, {"base_path", "  "}}}}},
       "pasta local: informe a pasta local", 400, "invalid", "base_path"},
      {"GetJob", {"nope"}, "job \"nope\" não encontrado", 404, "not_found"},
      {"PathPreview", {"{MM}"},
       "marcador desconhecido no caminho: {MM}. Use {prefix}, {customer}, {database}, {job_name}, {hostname}, "
       "{yyyy}, {mm}, {dd}, {HH}, {mmss}, {HHmmss} ou {timestamp}",
       400, "invalid", "path_template"},
      {"GetRun", {"nope"}, "nenhuma execução com o ID nope", 404, "not_found"},
      {"PickDatabaseFile", {""}, "não há tela disponível para abrir o seletor de arquivos; digite o caminho"},
  };
  for (const auto& f : fails) {
    auto a = svc->Call(f.method, f.args);
    EXPECT_EQ(a.status, f.status) << f.method;
    EXPECT_EQ(a.message(), f.text) << f.method;
    // If the answer lacks the member, the lookup yields null and the comparison fails with the
    // method's name instead of throwing.
    EXPECT_EQ(a.json()["kind"], f.kind) << f.method;
    EXPECT_EQ(a.json()["field"], f.field) << f.method;
  }
  // A wrong password gives the diagnosis with its log.
  ASSERT_EQ(svc->Call("SaveFirebirdProfile", {{{"profile", {{"id", "bad"}, {"host", "127.0.0.1"}, {"database", Env("TARNWELL_TEST_FB_DATABASE")}, {"user", "SYSDBA"}}}, {"password", "errada"}}}).status, 200);
  // A failed connection test is told by the ok member of the usual record, not by the error shape,
  // so the page has a title and a log to show.
  auto bad = svc->Call("TestFirebird", {"bad"}).json();
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_EQ(bad["title"], "Usuário ou senha inválidos");
  EXPECT_FALSE(bad["log"].get<std::string>().empty());
  // Stop sends SIGTERM, so a 0 here shows that the program handles the signal and ends by itself.
  EXPECT_EQ(svc->Stop(), 0);
}

namespace {
// Python's reading of the messages the test mail server kept for rcpt.
std::vector<json> mailTo(const std::string& rcpt) {
  std::vector<json> out;
  for (const auto& e : fs::directory_iterator(Env("TARNWELL_TEST_SMTP_MAILDIR"))) {
    // A message counts only as a pair. A .json whose .eml is not there is passed over, as are
    // other files in the folder.
    if (e.path().extension() != ".json" || !fs::exists(fs::path(e.path()).replace_extension(".eml"))) continue;
    // Parsing with exceptions off turns an empty or half-written file into a discarded value,
    // which is skipped. One bad file therefore cannot end the search.
    auto j = json::parse(platform::ReadFile(e.path().string()).value_or(""), nullptr, false);
    if (j.is_discarded()) continue;
    for (const auto& r : j["rcpt_tos"]) {
      // The message is added once for each entry equal to rcpt, so one sent to rcpt and to another
      // address counts once here.
      if (r == rcpt) out.push_back(j);
    }
  }
  return out;
}
}  // namespace

// The Notificações section's calls against the real program, and a failed run (not a successful one)
// reported by e-mail and webhook on "failure only".
TEST_F(ServiceTest, NotificationsSavedTestedAndSentOnFailure) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_SMTP_PLAIN_PORT");
  start();
  createThroughPages();
  testenv::RecordingServer hook;
  hook.Answer("POST /aviso", 200, "{}");
  // The process id makes the address this run's own, so messages that other tests left in the mail
  // folder do not enter the count at the end.
  const std::string rcpt = "servico-" + std::to_string(::getpid()) + "@example.com";
  // The "to" list holds a single string with two addresses and stray spaces. Saving splits and
  // trims it, and the check on the saved list expects two clean entries.
  json smtp = {{"host", "127.0.0.1"},
               {"port", std::stoll(Env("TARNWELL_TEST_SMTP_PLAIN_PORT"))},
               {"security", "none"},
               {"user", Env("TARNWELL_TEST_SMTP_USER")},
               // A reference of its own: the keyring is shared with tests running beside this one.
               {"password_ref", "notify/smtp/servico-" + std::to_string(::getpid())},
               {"from", "backups@tarnwell.example"},
               {"to", {" " + rcpt + " , outro@example.com"}}};
  // Plain http is accepted because the recording server is on this computer. The table below has
  // the same scheme with another host, which is refused.
  json hooks = {{{"url", hook.URL() + "/aviso"}}};
  // An empty password or secret means that none was typed. It is refused while nothing is stored
  // for that channel, and later, once a save has gone through, it keeps what is stored.
  auto save = [&](json notifications, std::string password, json secrets) {
    return svc->Call("SaveNotifications", {{{"notifications", std::move(notifications)},
                                            {"smtp_password", std::move(password)},
                                            {"webhook_secrets", std::move(secrets)}}});
  };

  // Each row breaks one rule, and the order does not matter because none of them may leave
  // anything behind for the next.
  struct Refused {
    std::string name;
    json notifications;
    std::string password;
    json secrets;
    std::string text;
  } refused[] = {
      {"plain text elsewhere", {{"smtp", {{"host", "smtp.example.com"}, {"security", "none"}, {"from", "a@b.c"}, {"to", {"d@e.f"}}}}},
       "", json::array(), "sem criptografia só é permitido para um servidor neste computador (127.0.0.1, ::1 ou localhost)"},
      {"no password", {{"smtp", smtp}}, "", json::array(), "informe a senha do servidor de e-mail"},
      {"hook without secret", {{"webhooks", hooks}}, "", json::array(), "informe o segredo do webhook 1"},
      {"hook over http elsewhere", {{"webhooks", {{{"url", "http://hooks.example.com/x"}}}}}, "", {"s"},
       "o webhook precisa de https (http só para um endereço neste computador)"},
  };
  for (const auto& r : refused) {
    auto a = save(r.notifications, r.password, r.secrets);
    // These refusals arrive as 500, unlike the 400 with a field name that the checks on jobs and
    // profiles give.
    EXPECT_EQ(a.status, 500) << r.name;
    EXPECT_EQ(a.message(), r.text) << r.name;
  }
  // After four refused saves the mail server is still unset, so a refusal stores no part of what
  // was sent.
  EXPECT_EQ(svc->Call("GetConfig").json()["notifications"]["smtp"]["host"], "");

  auto ok = save({{"smtp", smtp}, {"webhooks", hooks}}, Env("TARNWELL_TEST_SMTP_PASSWORD"), {"segredo-servico"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  json got = svc->Call("GetNotifications").json();
  EXPECT_EQ(got["has_smtp_password"], true);
  // The whole list is compared, so the page learns that a secret exists and gets nothing else
  // about it, least of all its value.
  EXPECT_EQ(got["webhooks"], json::array({{{"has_secret", true}}}));
  // The save did not name a value, so "failure" is the default. The counts at the end of the test
  // depend on it.
  EXPECT_EQ(got["notifications"]["notify_on"], "failure");
  EXPECT_EQ(got["notifications"]["smtp"]["to"], json::array({rcpt, "outro@example.com"}));
  // The page sent only the webhook's address; the service made up the reference under which the
  // secret is stored.
  std::string ref = got["notifications"]["webhooks"][0]["secret_ref"];
  EXPECT_TRUE(ref.starts_with("notify/webhook/")) << ref;
  auto yaml = platform::ReadFile(dir.str() + "/Tarnwell/config.yaml").value_or("");
  EXPECT_NE(yaml.find("password_ref: notify/smtp/servico-"), std::string::npos) << yaml;
  // The file may hold the references but not the secrets themselves, so neither the password nor
  // the webhook's secret may appear anywhere in its text.
  EXPECT_EQ(yaml.find(Env("TARNWELL_TEST_SMTP_PASSWORD")), std::string::npos);
  EXPECT_EQ(yaml.find("segredo-servico"), std::string::npos);

  // This sends a real message, the first of the two counted at the end. TestWebhook below likewise
  // leaves the "test" entry among the recorded requests.
  auto smtpTest = svc->Call("TestSmtp").json();
  EXPECT_EQ(smtpTest["ok"], true) << smtpTest.dump();
  EXPECT_EQ(smtpTest["title"], "E-mail enviado");
  auto hookTest = svc->Call("TestWebhook", {0}).json();
  EXPECT_EQ(hookTest["ok"], true) << hookTest.dump();
  // Only index 0 exists. An index past the end gives a sentence to show, and nothing is sent.
  EXPECT_EQ(svc->Call("TestWebhook", {3}).json()["message"], "webhook não encontrado");
  // Saving again without the secrets keeps them.
  got["notifications"]["smtp"]["user"] = Env("TARNWELL_TEST_SMTP_USER");
  // The notifications sent back carry the stored references, so the service can tell which secrets
  // to keep. The failure report that reaches both channels below shows that they still work.
  ASSERT_EQ(save(got["notifications"], "", {""}).status, 200);

  // A successful run sends nothing; a failed one (its pre-action fails) goes to both channels.
  auto good = svc->Call("RunJob", {"daily"});
  ASSERT_EQ(good.status, 200) << good.body;
  auto job = svc->Call("GetJob", {"daily"}).json();
  // A pre-action that ends with a status other than zero fails the run. The job was read back
  // first so that its other settings stay the same.
  job["pre_actions"] = json::array({{{"id", "a1"}, {"type", "command"}, {"enabled", true}, {"command", "exit 3"}}});
  ASSERT_EQ(svc->Call("SaveJob", {{{"job", job}}}).status, 200);
  auto bad = svc->Call("RunJob", {"daily"});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(svc->Stop(), 0);  // waits for the reports

  auto mails = mailTo(rcpt);
  ASSERT_EQ(mails.size(), 2u);  // the test and the failure
  std::set<std::string> subjects;
  for (const auto& m : mails) subjects.insert(m["headers"]["subject"]);
  // A set is used because a directory is listed in no fixed order. Together with the count of two
  // it proves one message of each kind, and none for the run that succeeded.
  EXPECT_EQ(subjects, (std::set<std::string>{"Tarnwell: mensagem de teste ✓", "Falha no backup: Diário"}));
  std::vector<std::string> statuses;
  for (const auto& r : hook.Requests()) statuses.push_back(json::parse(r.body)["status"]);
  // Requests are kept in the order of arrival, so this list also shows that the successful run
  // between the two sent nothing.
  EXPECT_EQ(statuses, (std::vector<std::string>{"test", "failure"}));
}

// RunJob answers only when the run has ended, so it goes in a thread of its own while this one
// polls. The pre-action of 1.5 s holds the run open over about four polls of 350 ms.
TEST_F(ServiceTest, OneRunAtATimeWithLiveProgress) {
  start();
  createThroughPages("sleep 1.5");
  json first;
  // first is written by this thread and read only after the join, so it needs no lock.
  std::thread runner([&] {
    auto a = svc->Call("RunJob", {"daily"});
    EXPECT_EQ(a.status, 200) << a.body;
    first = a.json();
  });
  std::vector<json> polls;
  // Makes the block below run once, at the first poll that shows the run.
  bool sawRunning = false;
  // The limit of 200 polls, 70 s of waiting at least, keeps a run that hangs from holding the test
  // for ever.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(350ms);
    json p = svc->Call("GetProgress").json();
    polls.push_back(p);
    // A run can be active before it has an ID, and the history lookups below need one, so both are
    // waited for.
    if (p["active"].get<bool>() && !p["run_id"].get<std::string>().empty() && !sawRunning) {
      sawRunning = true;
      // A second run is refused at once.
      auto second = svc->Call("RunJob", {"daily"});
      EXPECT_EQ(second.status, 409);
      EXPECT_EQ(second.json()["kind"], "busy");
      EXPECT_EQ(second.message(), "já existe um backup em andamento do job \"daily\"");
      // The running run shows as running, with the live log, in the history lookups.
      std::string id = p["run_id"];
      auto run = svc->Call("GetRun", {id}).json();
      EXPECT_EQ(run["status"], "running");
      EXPECT_FALSE(run["log"].get<std::string>().empty());
      auto list = svc->Call("ListRuns", {"", 10}).json();
      // One entry only: the call that was refused left no record of its own.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0]["status"], "running");
    }
    // Being idle is not enough to stop, since the first poll may come before the run has begun.
    // The 100 percent tells a finished run from one not yet started.
    if (!p["active"].get<bool>() && p["percent"] == 100) break;
  }
  runner.join();
  // Without this the test could pass on a run too quick to be seen, with none of the checks inside
  // the block made.
  ASSERT_TRUE(sawRunning);
  EXPECT_EQ(first["status"], "success");
  // The percentage never went back and the log grew.
  int64_t lastPct = -1;
  size_t lastLog = 0;
  for (const auto& p : polls) {
    EXPECT_GE(p["percent"].get<int64_t>(), lastPct);
    lastPct = p["percent"];
    // Logs are compared only between polls of the active run; idle answers before and after it are
    // left out.
    if (p["active"].get<bool>()) {
      EXPECT_GE(p["log"].get<std::string>().size(), lastLog);
      lastLog = p["log"].get<std::string>().size();
    }
  }
  // This is the poll that ended the loop. If the limit ran out instead, the checks on it fail.
  json last = polls.back();
  EXPECT_EQ(last["message"], "Concluído");
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["status"], "success");
  EXPECT_EQ(last["run_id"], first["id"]);
  // The history now answers with the finished record under the same ID that was "running" before.
  EXPECT_EQ(svc->Call("GetRun", {first["id"]}).json()["status"], "success");
  EXPECT_EQ(svc->Call("VerifyRun", {first["id"]}).status, 200);
}

// Each case has one thing wrong and the rest right: the first lacks only the token, and the other
// two carry it with a foreign Host or Origin. A 403 therefore shows that each check works alone.
TEST_F(ServiceTest, RefusedCallsChangeNothing) {
  start();
  // The port is known only once the program runs, so its own origin has to be put together here.
  std::string self = "http://127.0.0.1:" + std::to_string(svc->Port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool token;
  } cases[] = {
      {"no token", {}, false},
      {"foreign host", {{"Host", "tarnwell.example:" + std::to_string(svc->Port())}}, true},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
  };
  for (const auto& c : cases) {
    auto a = svc->Call("SaveFirebirdProfile", {{{"profile", {{"id", "intruder"}}}}}, c.headers, c.token);
    EXPECT_EQ(a.status, 403) << c.name;
  }
  // This test saves no connection, so an empty list means that none of the three refused saves
  // went through. The call sends no Origin header, and that is accepted.
  EXPECT_EQ(svc->Call("ListFirebirdProfiles").json(), json::array());
  EXPECT_NE(svc->Stderr().find("bridge request refused"), std::string::npos);
  // The program's own origin passes, so it was the value of the header that was refused above and
  // not its presence.
  EXPECT_EQ(svc->Call("ListFirebirdProfiles", json::array(), {{"Origin", self}}).status, 200);
}

// Two jobs are due every second and compete for one slot. "every" holds it for 2 s at a time, so
// its own ticks overlap its run and "other" has to wait.
TEST_F(ServiceTest, ScheduledRunsShareTheSlotAndShutdownWaitsForThem) {
  // Written by hand: a job every second whose pre-action takes a while.
  std::string fbdb = Env("TARNWELL_TEST_FB_DATABASE");
  start(
      "app: {history_keep: 100}\n"
      "firebird_profiles:\n"
      "  - {id: demo, host: 127.0.0.1, database: '" + fbdb + "', user: SYSDBA, password_ref: fb/svc-test/password}\n"
      "cloud_profiles:\n"
      "  - {id: pasta, provider: local, base_path: '" + dest + "'}\n"
      "backup_jobs:\n"
      "  - {id: every, name: Sempre, firebird_profile_id: demo, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 1s', pre_actions: [{id: a, type: command, enabled: true, command: 'sleep 2'}]}\n"
      "  - {id: other, name: Outro, firebird_profile_id: demo, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 1s'}\n");
  // The hand-written file names a reference but has no password behind it. This save stores the
  // password under that same reference, for both jobs to use.
  ASSERT_EQ(svc->Call("SaveFirebirdProfile",
                      {{{"profile", {{"id", "demo"}, {"host", "127.0.0.1"}, {"database", fbdb}, {"user", "SYSDBA"},
                                     {"password_ref", "fb/svc-test/password"}}},
                        {"password", Env("TARNWELL_TEST_FB_PASSWORD")}}})
                .status,
            200);
  // Both jobs have a schedule, so both are counted, although they share one slot.
  EXPECT_EQ(svc->Call("GetSchedulerStatus").json()["job_count"], 2);
  // Wait until a scheduled run is under way, then ask a page run: refused.
  bool busy = false;
  // The first entry is taken as the latest run. Fifty tries of 200 ms give the scheduler 10 s,
  // ample for a job due every second.
  for (int i = 0; i < 50 && !busy; ++i) {
    std::this_thread::sleep_for(200ms);
    auto runs = svc->Call("ListRuns", {"every", 5}).json();
    busy = !runs.empty() && runs[0]["status"] == "running";
  }
  ASSERT_TRUE(busy);
  // A page run is turned away at once and not queued, unlike a scheduled run of another job, which
  // waits its turn as the checks below show.
  EXPECT_EQ(svc->Call("RunJob", {"every"}).message(), "já existe um backup em andamento do job \"every\"");
  // The next ticks fall inside the running one and are skipped with their toast.
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(svc->Stderr().find("Backup agendado ignorado: já há outro backup em andamento."), std::string::npos);
  // Another job due while one runs waits for the slot instead of being dropped.
  bool otherRan = false;
  for (int i = 0; i < 100 && !otherRan; ++i) {
    auto runs = svc->Call("ListRuns", {"other", 5}).json();
    // One success among the last five runs is enough, so a run that is still going or that failed
    // does not settle the matter.
    for (const auto& r : runs) otherRan = otherRan || r["status"] == "success";
    if (!otherRan) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(otherRan) << svc->Stderr();
  // Whichever of the two took the slot first, the other waited for it.
  EXPECT_NE(svc->Stderr().find("Backup agendado na fila: "), std::string::npos);
  // SIGTERM while "every" runs again (its 2 s pre-action): the process ends only after that run is recorded.
  busy = false;
  // Polling every 50 ms, not 200, catches the run early, so that most of its 2 s pre-action is
  // still ahead when the stop is asked for.
  for (int i = 0; i < 100 && !busy; ++i) {
    auto runs = svc->Call("ListRuns", {"every", 5}).json();
    busy = !runs.empty() && runs[0]["status"] == "running";
    if (!busy) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(busy);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(svc->Stop(), 0);
  // The bound is well under the 2 s pre-action, which leaves room for a run that was first seen
  // when partly done, yet a stop that did not wait would end sooner.
  EXPECT_GT(std::chrono::steady_clock::now() - before, 200ms);
  std::string err = svc->Stderr();
  EXPECT_NE(err.find("Backup agendado concluído: Sempre"), std::string::npos) << err;
  // Nothing is left "running" in the history.
  auto again = std::make_unique<testenv::Headless>(std::map<std::string, std::string>{{"APPDATA", dir.str()}});
  for (const auto& r : again->Call("ListRuns", {"every", 50}).json()) EXPECT_NE(r["status"], "running");
}

// A schedule the parser refuses is refused on save, with the parser's words, and nothing is written; one
// edited into the file by hand leaves that job unscheduled and reported while the others run. A second
// process on the same data folder serves the pages without scheduling and says who does.
TEST_F(ServiceTest, SchedulesAreCheckedAndOneProcessSchedules) {
  start();
  createThroughPages();
  std::string file = dir.str() + "/Tarnwell/config.yaml";
  json job = svc->Call("GetJob", {"daily"}).json();
  job["schedule"] = "0 2 * * *";
  ASSERT_EQ(svc->Call("SaveJob", {{{"job", job}}}).status, 200);
  // Taken after a save that went through, so it holds the valid schedule. Each refusal below must
  // leave the file equal to this text, byte for byte.
  std::string before = platform::ReadFile(file).value_or("");
  // Refused at the field, nothing written: a schedule that does not parse, and one that parses but never
  // comes (the job would never back up).
  for (const auto& [schedule, said] : std::vector<std::pair<std::string, std::string>>{
           {"0 0 2 * * *", "agendamento inválido: são 5 campos (minuto hora dia mês dia-da-semana), e há 6: [0 0 2 * * *]"},
           {"0 2 30 2 *", "agendamento inválido: nenhum horário nos próximos cinco anos"}}) {
    // The first has six fields where five are expected. The second parses as 02:00 on 30 February,
    // a day that no year has, so only the search for the next run can refuse it.
    job["schedule"] = schedule;
    auto refused = svc->Call("SaveJob", {{{"job", job}}});
    EXPECT_EQ(refused.status, 400) << schedule;
    EXPECT_EQ(refused.json()["field"], "schedule") << schedule;
    EXPECT_EQ(refused.message(), said);
    EXPECT_EQ(platform::ReadFile(file).value_or(""), before) << schedule;
  }
  // The same check holds for a job that does not exist yet: the save is refused and the list stays
  // at one job.
  job["schedule"] = "0 0 2 * * *";
  job["id"] = "other";
  EXPECT_EQ(svc->Call("SaveJob", {{{"job", job}}}).status, 400);
  EXPECT_EQ(svc->Call("ListJobs").json().size(), 1u);
  // The job "other" is now created with a valid schedule. It is the one that must keep running
  // once the schedule of "daily" is spoiled in the file.
  job["schedule"] = "15 3 * * *";
  ASSERT_EQ(svc->Call("SaveJob", {{{"job", job}}}).status, 200);
  // The process is stopped before the file is edited, so it cannot write over the change, and the
  // next start reads the new text.
  EXPECT_EQ(svc->Stop(), 0);

  // By hand: the first job gets a schedule the parser refuses.
  std::string text = platform::ReadFile(file).value_or("");
  // Finds the schedule of "daily". The other job's "15 3 * * *" does not contain this text, so the
  // wrong job cannot be changed.
  auto at = text.find("0 2 * * *");
  ASSERT_NE(at, std::string::npos) << text;
  // Minutes go from 0 to 59, so 61 has the right number of fields and still fails to parse.
  text.replace(at, std::string("0 2 * * *").size(), "61 2 * * *");
  ASSERT_TRUE(platform::WriteFileAtomic(file, text, 0600));
  start();
  auto st = svc->Call("GetSchedulerStatus").json();
  EXPECT_EQ(st["running"], true);
  // Only "other" is scheduled. The job with the bad schedule is listed under skipped with its
  // reason, and does not stop the scheduler from running.
  EXPECT_EQ(st["job_count"], 1);
  ASSERT_EQ(st["skipped"].size(), 1u) << st.dump();
  EXPECT_EQ(st["skipped"][0]["job_id"], "daily");
  EXPECT_NE(st["skipped"][0]["error"].get<std::string>().find("passa de"), std::string::npos) << st.dump();
  EXPECT_NE(svc->Stderr().find("job daily não agendado: agendamento inválido"), std::string::npos) << svc->Stderr();

  // The first process is still running on this folder and holds the scheduling, so this one must
  // report that it does not schedule.
  testenv::Headless second({{"APPDATA", dir.str()}, {"XDG_CACHE_HOME", dir.str() + "/cache"}});
  auto st2 = second.Call("GetSchedulerStatus").json();
  EXPECT_EQ(st2["running"], false);
  EXPECT_NE(st2["message"].get<std::string>().find("já são executados por outro processo (pid "),
            std::string::npos)
      << st2.dump();
  EXPECT_NE(st2["message"].get<std::string>().find("tarnwell --headless"), std::string::npos) << st2.dump();
  // Both jobs are listed, even the one whose schedule cannot be read: it is left out of
  // scheduling, not out of the config.
  EXPECT_EQ(second.Call("ListJobs").json().size(), 2u);
}

// A record made from "Novo…" (is_new) never replaces one with its id; an edit still does. Nothing is written
// by a refused save.
TEST_F(ServiceTest, NewRecordsNeverReplaceOldOnes) {
  // Every case is a save marked is_new. Three use an ID already taken, and the last has an ID with
  // capitals and a space, refused for its form with the same field name.
  start();
  createThroughPages();
  std::string file = dir.str() + "/Tarnwell/config.yaml";
  std::string before = platform::ReadFile(file).value_or("");
  json job = svc->Call("GetJob", {"daily"}).json();
  // The new name is the trace that a wrong replacement would leave. It is looked for after the
  // refusals, and it must appear once the same record is saved as an edit.
  job["name"] = "Outro";
  struct Case {
    std::string method;
    json input;
    std::string text;
  } cases[] = {
      {"SaveFirebirdProfile",
       {{"profile", {{"id", "demo"}, {"name", "Outra"}, {"database", "/x.fdb"}}}, {"password", "p"}, {"is_new", true}},
       "já existe uma conexão com o ID \"demo\""},
      {"SaveCloudProfile",
       {{"profile", {{"id", "pasta"}, {"provider", "local"}, {"base_path", dest + "/2"}}}, {"is_new", true}},
       "já existe um destino com o ID \"pasta\""},
      {"SaveJob", {{"job", job}, {"is_new", true}}, "já existe um backup com o ID \"daily\""},
      {"SaveCloudProfile",
       {{"profile", {{"id", "Pasta Nova"}, {"provider", "local"}, {"base_path", dest}}}, {"is_new", true}},
       "ID: use só letras minúsculas, números, _ e - (até 64)"},
  };
  for (const auto& c : cases) {
    auto a = svc->Call(c.method, {c.input});
    EXPECT_EQ(a.status, 400) << c.method;
    EXPECT_EQ(a.json()["field"], "id") << c.method;
    EXPECT_EQ(a.message(), c.text) << c.method;
    // Compared after each case, so a save that reports a refusal but still writes is pinned to its
    // method.
    EXPECT_EQ(platform::ReadFile(file).value_or(""), before) << c.method;
  }
  EXPECT_EQ(svc->Call("GetJob", {"daily"}).json()["name"], "Diário");
  EXPECT_EQ(svc->Call("ListFirebirdProfiles").json()[0]["name"], "Demo");
  // An edit (no is_new) of the same record goes through, and a new id with is_new is created.
  ASSERT_EQ(svc->Call("SaveJob", {{{"job", job}}}).status, 200);
  EXPECT_EQ(svc->Call("GetJob", {"daily"}).json()["name"], "Outro");
  job["id"] = "outro";
  // The same content under a free ID adds a second job and leaves the edited one alone.
  ASSERT_EQ(svc->Call("SaveJob", {{{"job", job}, {"is_new", true}}}).status, 200);
  EXPECT_EQ(svc->Call("ListJobs").json().size(), 2u);
  EXPECT_EQ(svc->Stop(), 0);
}

// Values that would only fail at run time ("file name too long", a relative folder, a window gbak never
// reaches) are refused on save with a sentence naming the field, and the file stays as it was.
TEST_F(ServiceTest, ValuesThatWouldBreakARunAreRefusedOnSave) {
  // Each row takes a record that was saved without complaint and spoils one thing in it, so a
  // refusal can be traced to that value and to the field it names.
  start();
  createThroughPages();
  std::string file = dir.str() + "/Tarnwell/config.yaml";
  std::string before = platform::ReadFile(file).value_or("");
  json fb = svc->Call("ListFirebirdProfiles").json()[0];
  json cloud = svc->Call("ListCloudProfiles").json()[0];
  json job = svc->Call("GetJob", {"daily"}).json();
  // base is taken by value, so the stored records stay as they were and each row gets its own
  // changed copy. Calls can be nested to change two members, as the row with the window times
  // does.
  auto with = [](json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
  };
  // Several rows sit just past a limit: 61 characters where 60 fit, 11 attempts where 10 are
  // allowed. Zero has a meaning of its own in the number fields, so -1 is the first value below it
  // that is wrong. The window row gives an end as well, so that the bad start is refused and not a
  // missing half.
  struct Case {
    std::string method;
    json input;
    std::string field;
    std::string text;
  } cases[] = {
      {"SaveFirebirdProfile", {{"profile", with(fb, "port", 70000)}}, "port", "porta: use um número de 1 a 65535 (0: 3050)"},
      {"SaveFirebirdProfile", {{"profile", with(fb, "port", -1)}}, "port", "porta: use um número de 1 a 65535 (0: 3050)"},
      {"SaveFirebirdProfile", {{"profile", with(fb, "database", "  ")}}, "database", "arquivo da base: informe o arquivo da base"},
      {"SaveCloudProfile", {{"profile", with(cloud, "base_path", "backups/rel")}}, "base_path",
       "pasta local: use um caminho absoluto (por exemplo /srv/backups)"},
      {"SaveCloudProfile", {{"profile", {{"id", "s3"}, {"provider", "minio"}, {"bucket", ""}}}}, "bucket",
       "bucket: informe o nome do bucket"},
      {"SaveJob", {{"job", with(job, "name", std::string(500, 'n'))}}, "name", "nome: use no máximo 60 caracteres"},
      {"SaveJob", {{"job", with(job, "customer", std::string(61, 'c'))}}, "customer", "cliente: use no máximo 60 caracteres"},
      {"SaveJob", {{"job", with(job, "retention_count", -1)}}, "retention_count",
       "retenção: mantenha de 1 a 1000 backups (0: sem limite)"},
      {"SaveJob", {{"job", with(job, "retry_count", 11)}}, "retry_count", "tentativas: use de 1 a 10 tentativas (0: uma tentativa)"},
      {"SaveJob", {{"job", with(job, "retry_interval_sec", -5)}}, "retry_interval_sec",
       "intervalo entre tentativas: use de 1 a 86400 segundos (0: 300)"},
      {"SaveJob", {{"job", with(with(job, "allowed_window_start", "25:00"), "allowed_window_end", "06:00")}},
       "allowed_window_start", "início da janela: use HH:MM, como 22:00"},
      {"SaveJob", {{"job", with(job, "allowed_window_start", "22:00")}}, "allowed_window_end",
       "janela: informe início e fim da janela, ou deixe os dois vazios"},
      {"SaveJob", {{"job", with(job, "gbak_options", {{"service_manager", "sempre"}})}}, "gbak_options.service_manager",
       "backup pelo servidor: use auto, on ou off"},
      {"SaveJob", {{"job", with(job, "path_template", "{nada}/x.fbk")}}, "path_template",
       "marcador desconhecido no caminho: {nada}. Use {prefix}, {customer}, {database}, {job_name}, {hostname}, "
       "{yyyy}, {mm}, {dd}, {HH}, {mmss}, {HHmmss} ou {timestamp}"},
      {"SaveJob", {{"job", with(job, "cloud_profile_id", "sumiu")}}, "cloud_profile_id", "destino \"sumiu\" não encontrado"},
  };
  for (const auto& c : cases) {
    auto a = svc->Call(c.method, {c.input});
    EXPECT_EQ(a.status, 400) << c.input.dump();
    EXPECT_EQ(a.json()["kind"], "invalid") << c.input.dump();
    EXPECT_EQ(a.json()["field"], c.field) << c.input.dump();
    EXPECT_EQ(a.message(), c.text) << c.input.dump();
  }
  // One comparison after the whole table covers all its rows, since a save that got through would
  // have changed the file.
  EXPECT_EQ(platform::ReadFile(file).value_or(""), before);
  // The same record with sound values saves: 60 characters of names, a window, bounds at their ends.
  json good = with(with(with(job, "name", std::string(60, 'n')), "allowed_window_start", "22:00"),
                   "allowed_window_end", "06:30");
  // The limits themselves are allowed: 1000 copies, 10 attempts and, below, port 65535. The window
  // from 22:00 to 06:30 passes midnight, so an end earlier than the start is accepted.
  good["retention_count"] = 1000;
  good["retry_count"] = 10;
  auto ok = svc->Call("SaveJob", {{{"job", good}}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(svc->Call("SaveFirebirdProfile", {{{"profile", with(fb, "port", 65535)}}}).status, 200);
  EXPECT_EQ(svc->Stop(), 0);
}

// The next run times in the preferences' zone, the parser's text for a refused expression, and the
// preferences' path template kept across a restart and given to new jobs.
TEST_F(ServiceTest, NextRunsAndTheSavedPathTemplate) {
  start();
  createThroughPages();
  auto next = svc->Call("NextRuns", {"0 2 * * 1-5", 3, "2026-06-05T12:00:00Z"});
  ASSERT_EQ(next.status, 200) << next.body;
  // 5 June 2026 is a Friday, and 12:00 UTC is 09:00 in São Paulo, so that day's 02:00 has passed.
  // The 1-5 rules out the weekend, and the three times are Monday the 8th, Tuesday the 9th and
  // Wednesday the 10th.
  EXPECT_EQ(next.json(), (json{{"times", {"2026-06-08T02:00:00-03:00", "2026-06-09T02:00:00-03:00",
                                          "2026-06-10T02:00:00-03:00"}},
                               {"zone", "America/Sao_Paulo"}}));
  // No starting time is given here. The schedule is refused with the same sentence that SaveJob
  // gives for it.
  auto bad = svc->Call("NextRuns", {"0 0 2 * * *", 3});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "agendamento inválido: são 5 campos (minuto hora dia mês dia-da-semana), e há 6: [0 0 2 * * *]");

  // The settings are saved as a whole, so they are read first and only the template is changed.
  json settings = svc->Call("GetConfig").json()["app"];
  settings["default_path_template"] = "{nada}/x.fbk";
  auto refused = svc->Call("SaveAppSettings", {settings});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["field"], "default_path_template");
  EXPECT_EQ(refused.message(),
            "marcador desconhecido no caminho: {nada}. Use {prefix}, {customer}, {database}, {job_name}, {hostname}, "
            "{yyyy}, {mm}, {dd}, {HH}, {mmss}, {HHmmss} ou {timestamp}");
  // The spaces at both ends are dropped on the way in, as the value read back after the restart
  // shows.
  settings["default_path_template"] = " {customer}/{job_name}_{timestamp}.fbk ";
  ASSERT_EQ(svc->Call("SaveAppSettings", {settings}).status, 200);
  EXPECT_EQ(svc->Stop(), 0);
  // A new process can know the template only from what was saved to disk, not from memory.
  start();
  EXPECT_EQ(svc->Call("DefaultPathTemplate").json(), "{customer}/{job_name}_{timestamp}.fbk");
  json job = svc->Call("GetJob", {"daily"}).json();
  job["id"] = "novo";
  // An empty template asks for the default. The job is a copy of "daily", which has a template of
  // its own, so it must be cleared or the copy would keep the old one.
  job["path_template"] = "";
  ASSERT_EQ(svc->Call("SaveJob", {{{"job", job}, {"is_new", true}}}).status, 200);
  EXPECT_EQ(svc->Call("GetJob", {"novo"}).json()["path_template"], "{customer}/{job_name}_{timestamp}.fbk");
  EXPECT_EQ(svc->Stop(), 0);
}

// CancelRun ends the run in the slot as Ctrl-C ends `tarnwell run`: a page run and a scheduled one.
TEST_F(ServiceTest, CancelRunEndsPageAndScheduledRuns) {
  // The 30 s pre-action outlasts the 10 s of polling below, so the run cannot end by itself before
  // it is cancelled.
  start();
  createThroughPages("sleep 30");
  // An empty ID means whichever run holds the slot. There is none yet, so the call says so.
  EXPECT_EQ(svc->Call("CancelRun", {""}).message(), "nenhum backup em andamento");
  testenv::Headless::Answer ran;
  std::thread runner([&] { ran = svc->Call("RunJob", {"daily"}); });
  std::string runID;
  for (int i = 0; i < 100 && runID.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    json p = svc->Call("GetProgress").json();
    // run_id can still be empty while the run is active; the loop then simply goes on.
    if (p["active"].get<bool>()) runID = p["run_id"];
  }
  ASSERT_FALSE(runID.empty());
  // The ID must be that of the current run. A page still showing an old run therefore cannot end a
  // newer one, and the run goes on until the next call.
  EXPECT_EQ(svc->Call("CancelRun", {"another-run"}).message(), "este backup já terminou");
  auto cancel = svc->Call("CancelRun", {runID});
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  // The waiting RunJob call is answered once the cancelled run has ended. Only after the join may
  // ran be read here, since the other thread writes it.
  runner.join();
  EXPECT_EQ(ran.status, 500);
  EXPECT_EQ(ran.json()["kind"], "cancelled");
  EXPECT_EQ(ran.message(), "backup cancelado pelo usuário");
  json rec = svc->Call("GetRun", {runID}).json();
  EXPECT_EQ(rec["status"], "cancelled");
  EXPECT_EQ(rec["error"], "backup cancelado pelo usuário");
  json p = svc->Call("GetProgress").json();
  EXPECT_FALSE(p["active"].get<bool>());
  EXPECT_EQ(p["status"], "cancelled");
  EXPECT_EQ(svc->Stop(), 0);

  // A scheduled run shows in the progress record and is cancelled the same way.
  std::string fbdb = Env("TARNWELL_TEST_FB_DATABASE");
  std::string text = platform::ReadFile(dir.str() + "/Tarnwell/config.yaml").value_or("");
  // The job was saved with an empty schedule, which the file shows as a pair of quotes. The
  // program is stopped at this point, so the edit is read at the next start.
  auto at = text.find("schedule: \"\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, std::string("schedule: \"\"").size(), "schedule: \"@every 2s\"");
  ASSERT_TRUE(platform::WriteFileAtomic(dir.str() + "/Tarnwell/config.yaml", text, 0600));
  start();
  std::string scheduled;
  for (int i = 0; i < 100 && scheduled.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    json q = svc->Call("GetProgress").json();
    // The run was started by the scheduler, and it still appears in the same progress record, with
    // its job and its ID.
    if (q["active"].get<bool>() && q["job_id"] == "daily") scheduled = q["run_id"];
  }
  ASSERT_FALSE(scheduled.empty());
  ASSERT_EQ(svc->Call("CancelRun", {scheduled}).status, 200);
  json srec;
  // No RunJob call is waiting on a scheduled run, so there is nothing to join. The history is
  // polled for up to 10 s, until the record is no longer "running".
  for (int i = 0; i < 100; ++i) {
    srec = svc->Call("GetRun", {scheduled}).json();
    if (srec["status"] != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(srec["status"], "cancelled");
  EXPECT_EQ(srec["error"], "backup cancelado pelo usuário");
  // No more ticks, and a run a tick may have started meanwhile is cancelled: the stop waits for runs.
  json job = svc->Call("GetJob", {"daily"}).json();
  // The schedule is cleared before the last cancel. The other way round, a tick could come within
  // 2 s and start another 30 s run, and the stop would wait for it.
  job["schedule"] = "";
  ASSERT_EQ(svc->Call("SaveJob", {{{"job", job}}}).status, 200);
  if (svc->Call("GetProgress").json()["active"].get<bool>()) (void)svc->Call("CancelRun", {""});
  EXPECT_EQ(svc->Stop(), 0);
}
