// What a full run of the real program leaves where others can read it: one known password (the
// "canary") serves as the database password, the S3 secret key, the archive password, the mail server's
// password and a webhook's signing secret, and must turn up nowhere but in the secret store. And the bridge lets nobody but its own window in.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "faults/program.h"
#include "faults/s3own.h"
#include "secrets/stores.h"
#include "support/recording_server.h"

using namespace tarnwell;
using namespace std::chrono_literals;
using nlohmann::json;
using testenv::Env;
namespace fs = std::filesystem;

namespace {

std::string canaryText() {
  std::random_device rd;
  return fmt::format("Canario{:08x}{:08x}zq", rd(), rd());
}

// Runs an SQL script with isql-fb as the test server's administrator; the script never reaches a
// command line.
Status isql(const std::string& sql, const std::string& database = "") {
  std::string script = fmt::format("/tmp/tarnwell-sec-{}-{}.sql", ::getpid(), std::rand());
  {
    std::ofstream out(script);
    out << sql;
  }
  std::vector<std::string> args{"-q", "-bail", "-user", Env("TARNWELL_TEST_FB_USER"), "-i", script};
  if (!database.empty()) args.push_back(database);
  auto r = process::Run(
      Context::Background().WithTimeout(1min),
      {.path = "isql-fb", .args = args, .env = {{"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}}});
  fs::remove(script);
  if (!r) return Fail(r.error());
  return Ok();
}

// The command lines of every process on the machine, polled while the run goes on.
class CmdlineWatch {
 public:
  explicit CmdlineWatch(std::string needle) : needle_(std::move(needle)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~CmdlineWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Scans() const { return scans_; }
  const std::set<std::string>& Seen() const { return seen_; }
  const std::vector<std::string>& Found() const { return found_; }

 private:
  void scan() {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // A process may end between readdir and read (ESRCH): that is no error here.
      std::string cmd = platform::ReadFile(std::string("/proc/") + e->d_name + "/cmdline").value_or("");
      if (cmd.empty()) continue;
      std::string name = cmd.substr(0, cmd.find('\0'));
      seen_.insert(fs::path(name).filename().string());
      if (cmd.find(needle_) != std::string::npos) found_.push_back(cmd);
    }
    ::closedir(d);
    scans_++;
  }
  std::string needle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::set<std::string> seen_;
  std::vector<std::string> found_;
  int scans_ = 0;
};

class Security : public testenv::ProgramTest {
 protected:
  std::string user = "TWC" + std::to_string(::getpid());
  std::string canaryDB;
  void TearDown() override {
    ProgramTest::TearDown();
    if (!canaryDB.empty()) {
      (void)isql("drop database;\n", "localhost/" + Env("TARNWELL_TEST_FB_PORT") + ":" + canaryDB);
    }
    (void)isql(
        "revoke create database from user " + user + ";\ndrop user " + user + " using plugin Srp;\ncommit;\n",
        "localhost/" + Env("TARNWELL_TEST_FB_PORT") + ":" + Env("TARNWELL_TEST_FB_DATABASE"));
  }
};

}  // namespace

TEST_F(Security, CanaryPasswordAppearsNowhere) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_S3_HOME");
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_SMTP_PLAIN_PORT");
  const std::string canary = canaryText();
  const std::string port = Env("TARNWELL_TEST_FB_PORT");

  // A Firebird user of its own with the canary password, allowed to read a small database.
  canaryDB = fs::path(Env("TARNWELL_TEST_FB_DATABASE")).parent_path().string() + "/canary-" +
             std::to_string(::getpid()) + ".fdb";
  // gbak wants the database's owner: the user makes the database itself.
  ASSERT_TRUE(isql("create or alter user " + user + " password '" + canary +
                       "' using plugin Srp;\ncommit;\n" + "grant create database to user " + user +
                       ";\ncommit;\n",
                   "localhost/" + port + ":" + Env("TARNWELL_TEST_FB_DATABASE")));
  ASSERT_TRUE(isql("create database 'localhost/" + port + ":" + canaryDB + "' user '" + user +
                   "' password '" + canary +
                   "';\n"
                   "create table notas (id integer not null primary key, texto varchar(60));\n"
                   "insert into notas values (1, 'conteúdo comum');\n"
                   "commit;\n"));
  testenv::OwnS3 s3({"CANARYAK:" + canary});

  testenv::Headless svc(env());
  // Everything is entered as the pages do: the secrets travel in the calls and go to the secret store.
  auto fb = svc.Call("SaveFirebirdProfile", {{{"profile",
                                               {{"id", fbID},
                                                {"name", "Canário"},
                                                {"host", Env("TARNWELL_TEST_FB_HOST")},
                                                {"port", std::stoll(port)},
                                                {"database", canaryDB},
                                                {"user", user}}},
                                              {"password", canary}}});
  ASSERT_EQ(fb.status, 200) << fb.body;
  auto cloud = svc.Call("SaveCloudProfile", {{{"profile",
                                               {{"id", "s3" + fbID},
                                                {"name", "Bucket"},
                                                {"provider", "minio"},
                                                {"endpoint", s3.Endpoint()},
                                                {"region", "us-east-1"},
                                                {"bucket", "backups"},
                                                {"prefix", "seg"},
                                                {"path_style", true}}},
                                              {"access_key", "CANARYAK"},
                                              {"secret_key", canary}}});
  ASSERT_EQ(cloud.status, 200) << cloud.body;
  json job = {{"id", "daily"},
              {"name", "Seguro"},
              {"firebird_profile_id", fbID},
              {"cloud_profile_id", "s3" + fbID},
              {"enabled", true},
              {"post_verify", true},
              {"gbak_options", {{"verbose", true}}}};
  auto saved = svc.Call("SaveJob", {{{"job", job}, {"archive_password", canary}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(svc.Call("TestFirebird", {fbID}).json()["ok"], true);
  EXPECT_EQ(svc.Call("TestCloud", {"s3" + fbID}).json()["ok"], true);

  // The mail server refuses the canary as a password (its account has another), so the refusal goes
  // through the log and the pages; the webhook signs with the canary and its receiver accepts.
  testenv::RecordingServer hook;
  hook.Answer("POST /aviso", 200, "{}");
  json notifications = {{"smtp",
                         {{"host", "127.0.0.1"},
                          {"port", std::stoll(Env("TARNWELL_TEST_SMTP_PLAIN_PORT"))},
                          {"security", "none"},
                          {"user", Env("TARNWELL_TEST_SMTP_USER")},
                          {"password_ref", "notify/smtp/" + fbID},
                          {"from", "backups@tarnwell.example"},
                          {"to", {"canario@example.com"}}}},
                        {"webhooks", {{{"url", hook.URL() + "/aviso"}}}},
                        {"notify_on", "always"}};
  auto ntf = svc.Call("SaveNotifications",
                      {{{"notifications", notifications}, {"smtp_password", canary}, {"webhook_secrets", {canary}}}});
  ASSERT_EQ(ntf.status, 200) << ntf.body;
  auto smtpTest = svc.Call("TestSmtp", json::array());
  ASSERT_EQ(smtpTest.status, 200);
  EXPECT_EQ(smtpTest.json()["ok"], false);
  EXPECT_NE(smtpTest.body.find("535"), std::string::npos) << smtpTest.body;
  auto hookTest = svc.Call("TestWebhook", {0});
  ASSERT_EQ(hookTest.status, 200);
  EXPECT_EQ(hookTest.json()["ok"], true) << hookTest.body;

  // The run, with every command line on the machine watched meanwhile.
  CmdlineWatch watch(canary);
  auto ran = svc.Call("RunJob", {"daily"});
  watch.Stop();
  ASSERT_EQ(ran.status, 200) << ran.body;
  json rec = ran.json();
  ASSERT_EQ(rec["status"], "success") << ran.body;
  EXPECT_TRUE(rec["remote_key"].get<std::string>().ends_with(".fbk.zip"));
  EXPECT_GT(watch.Scans(), 0);
  EXPECT_TRUE(watch.Seen().count("gbak")) << "the watch never saw gbak run";
  EXPECT_TRUE(watch.Found().empty()) << watch.Found().front();

  // Every read the pages can make, answered after the run.
  std::string runID = rec["id"];
  std::vector<std::pair<std::string, json>> reads = {
      {"GetConfig", json::array()},
      {"ConfigPath", json::array()},
      {"AppVersion", json::array()},
      {"GetMailStatus", json::array()},
      {"ListFirebirdProfiles", json::array()},
      {"FirebirdSecretStatus", {fbID}},
      {"TestFirebird", {fbID}},
      {"ListCloudProfiles", json::array()},
      {"CloudSecretStatus", {"s3" + fbID}},
      {"TestCloud", {"s3" + fbID}},
      {"GetAWSSetupLinks", {"backups", "us-east-1", "seg"}},
      {"ListJobs", json::array()},
      {"GetJob", {"daily"}},
      {"JobArchivePasswordStatus", {"daily"}},
      {"PathPreview", {"{prefix}/{job_name}.fbk"}},
      {"DefaultPathTemplate", json::array()},
      {"CronPresets", json::array()},
      {"GetProgress", json::array()},
      {"GetRun", {runID}},
      {"ListRuns", {"", 0}},
      {"ListRuns", {"daily", 0}},
      {"GetSchedulerStatus", json::array()},
      {"GetAutostartStatus", json::array()},
      {"GetNotifications", json::array()},
      {"TestSmtp", json::array()},
      {"TestWebhook", {0}},
      {"GetAlarms", json::array()},
  };
  std::string answers = ran.body;
  for (const auto& [method, args] : reads) {
    auto a = svc.Call(method, args);
    EXPECT_EQ(a.status, 200) << method << ": " << a.body;
    EXPECT_EQ(a.body.find(canary), std::string::npos) << method << " answered the canary";
    answers += a.body;
  }
  // The answers did carry the run (so the search above looked at something).
  EXPECT_NE(answers.find("--- gbak backup ---"), std::string::npos);
  EXPECT_NE(answers.find("has_archive_password\":true"), std::string::npos);

  EXPECT_NE(answers.find("has_smtp_password\":true"), std::string::npos);

  // The application log, the data folder (config.yaml, runs.db and all), staging and the stored copy.
  // Stopping waits for the run's notifications.
  EXPECT_EQ(svc.Stop(), 0);
  EXPECT_EQ(svc.Stderr().find(canary), std::string::npos) << "the application log holds the canary";
  EXPECT_NE(svc.Stderr().find("535"), std::string::npos) << "the mail server's refusal was logged";

  // The webhook got the run, signed with the canary, and never the canary itself.
  bool gotRun = false;
  for (const auto& r : hook.Requests()) {
    EXPECT_EQ(r.body.find(canary), std::string::npos);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), canary.data(), int(canary.size()), reinterpret_cast<const unsigned char*>(r.body.data()),
         r.body.size(), mac, &len);
    std::string want = "sha256=";
    for (unsigned i = 0; i < len; ++i) want += fmt::format("{:02x}", mac[i]);
    EXPECT_EQ(r.Header("x-tarnwell-signature"), want);
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(canary), std::string::npos) << name;
    gotRun = gotRun || r.body.find(runID) != std::string::npos;
  }
  EXPECT_TRUE(gotRun) << "the webhook never got the run";
  EXPECT_FALSE(svc.Stderr().empty());
  auto files = testenv::Snapshot(dir.path());
  for (auto& [name, bytes] : testenv::Snapshot(s3.DataDir())) files["s3/" + name] = bytes;
  files["s3-requests.jsonl"] = testenv::ReadAll(s3.RequestLog());
  ASSERT_TRUE(files.count("Tarnwell/config.yaml"));
  ASSERT_TRUE(files.count("Tarnwell/runs.db"));
  for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find(canary), std::string::npos) << name;
  EXPECT_NE(files["Tarnwell/runs.db"].find(runID), std::string::npos) << "the run is in the history";

  // The stored archive really is protected by the canary: 7z opens it with it and not without it.
  std::string zip;
  for (const auto& [name, bytes] : files) {
    if (name.starts_with("s3/") && name.ends_with("._S3rver_object") &&
        name.find(".fbk.zip") != std::string::npos && name.find(".tarnwell.json") == std::string::npos) {
      zip = (fs::path(s3.DataDir()) / name.substr(3)).string();
    }
  }
  ASSERT_FALSE(zip.empty()) << "no stored archive found";
  EXPECT_FALSE(process::Run(Context::Background(), {.path = "7z", .args = {"t", "-perrada", zip}}));
  EXPECT_TRUE(process::Run(Context::Background(), {.path = "7z", .args = {"t", "-p" + canary, zip}}));
}

// The bridge of the real program refuses calls that do not come from its own window, and they change
// nothing.
TEST_F(Security, BridgeLetsOnlyItsWindowIn) {
  writeConfig(*document());
  testenv::Headless svc(env());
  std::string self = "127.0.0.1:" + std::to_string(svc.Port());
  std::string token = svc.Token();
  json change = {
      {{"job",
        {{"id", "intruso"}, {"name", "x"}, {"firebird_profile_id", fbID}, {"cloud_profile_id", "pasta"}}}}};
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool token;
  } cases[] = {
      {"no token", {}, false},
      {"empty token", {{"X-Tarnwell-Token", ""}}, false},
      {"token cut short", {{"X-Tarnwell-Token", token.substr(0, token.size() - 1)}}, false},
      {"token with more", {{"X-Tarnwell-Token", token + "0"}}, false},
      {"token in upper case",
       {{"X-Tarnwell-Token",
         [&] {
           std::string t = token;
           for (auto& ch : t) ch = char(std::toupper(static_cast<unsigned char>(ch)));
           return t == token ? t + "X" : t;
         }()}},
       false},
      {"foreign host", {{"Host", "evil.example:" + std::to_string(svc.Port())}}, true},
      {"host on another port", {{"Host", "127.0.0.1:1"}}, true},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
      {"origin on another port", {{"Origin", "http://127.0.0.1:1"}}, true},
      {"origin null", {{"Origin", "null"}}, true},
      {"origin over https", {{"Origin", "https://" + self}}, true},
  };
  for (const auto& c : cases) {
    auto a = svc.Call("SaveJob", change, c.headers, c.token);
    EXPECT_EQ(a.status, 403) << c.name << ": " << a.body;
    auto read = svc.Call("GetConfig", json::array(), c.headers, c.token);
    EXPECT_EQ(read.status, 403) << c.name;
    EXPECT_EQ(read.body.find(fbID), std::string::npos) << c.name << " read the configuration";
  }
  // Nothing changed, and the window's own calls still work.
  auto jobs = svc.Call("ListJobs");
  ASSERT_EQ(jobs.status, 200);
  EXPECT_EQ(jobs.body.find("intruso"), std::string::npos);
  EXPECT_EQ(svc.Call("ListJobs", json::array(), {{"Origin", "http://" + self}}).status, 200);
  EXPECT_EQ(svc.Stop(), 0);
  EXPECT_NE(svc.Stderr().find("bridge request refused"), std::string::npos);
}

// The server stores: the canary as a ZIP job's password, saved and used through each of them, never on
// any command line (systemd-creds gets it by pipe) and in no file but the one the file store is.
TEST_F(Security, ServerStoresKeepTheCanaryOffCommandLines) {
  std::vector<std::string> stores{"file"};
  if (::geteuid() == 0 && secrets::SystemdCredsUsable()) stores.push_back("systemd-creds");
  for (const auto& store : stores) {
    SCOPED_TRACE(store);
    const std::string canary = canaryText();
    const std::string ref = "job/daily-" + fbID + "/archive_password";
    auto doc = document();
    doc->app.secret_store = store;
    doc->backup_jobs[0].compress = true;
    doc->backup_jobs[0].archive_password_ref = ref;
    writeConfig(*doc);
    auto e = env();
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir.str() + "/no-bus";
    // The connection's password goes the same way, so the run needs nothing of a desktop.
    for (const auto& [r, value] : std::vector<std::pair<std::string, std::string>>{
             {ref, canary}, {"fb/" + fbID + "/password", Env("TARNWELL_TEST_FB_PASSWORD")}}) {
      process::Output out;
      auto set = process::Run(Context::Background().WithTimeout(1min),
                              {.path = TARNWELL_BIN, .args = {"secret", "set", r}, .env = e, .input = value}, &out);
      ASSERT_TRUE(set) << out.err;
      // It says where the secret went, and never what it is.
      EXPECT_TRUE(set->out.starts_with("segredo " + r + " guardado ")) << set->out;
      EXPECT_NE(set->out.find(store == "file" ? "no arquivo privado" : "systemd-creds"), std::string::npos) << set->out;
      EXPECT_EQ(set->out.find(value), std::string::npos);
    }

    CmdlineWatch watch(canary);
    auto has = program({"secret", "has", ref}, e);
    auto run = program({"run", "daily"}, e);
    watch.Stop();
    EXPECT_EQ(has.out, "yes\n") << has.err;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(".fbk.zip"), std::string::npos) << run.out;
    if (store == "systemd-creds") {
      EXPECT_TRUE(watch.Seen().count("systemd-creds")) << "the watch never saw systemd-creds";
    }
    EXPECT_TRUE(watch.Found().empty()) << watch.Found().front();
    for (const auto& [name, body] : testenv::Snapshot(data)) {
      if (store == "file" && name == "secret-file/secrets.json") {
        EXPECT_NE(body.find(canary), std::string::npos);
        continue;
      }
      EXPECT_EQ(body.find(canary), std::string::npos) << name;
    }
    for (const auto& [name, body] : testenv::Snapshot(dest)) EXPECT_EQ(body.find(canary), std::string::npos) << name;
  }
}
