// The real program under faults: killed in the middle of a run, broken files in its data folder, no
// Secret Service. Each test checks what the user reads and that nothing was lost.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "faults/program.h"
#include "history/sqlite_store.h"

using namespace tarnwell;
using namespace std::chrono_literals;
using nlohmann::json;
using testenv::Env;
namespace fs = std::filesystem;

namespace {

class ProgramFaults : public testenv::ProgramTest {};

// Reads the program's progress lines ("stage N% message") until one starts with prefix.
bool waitForLine(int fd, const std::string& prefix, std::string* seen) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    *seen += line + "\n";
    if (line.starts_with(prefix)) return true;
    line.clear();
  }
  return false;
}

}  // namespace

TEST_F(ProgramFaults, KilledInTheMiddleOfARunThenStartedAgain) {
  auto doc = document();
  writeConfig(*doc);
  storeFirebirdPassword();
  std::string configBefore = testenv::ReadAll(data + "/config.yaml");

  // `tarnwell run` is killed outright once gbak is writing.
  auto p = process::Process::Start(Context::Background(),
                                   {.path = TARNWELL_BIN, .args = {"run", "daily"}, .env = env()});
  ASSERT_TRUE(p) << p.error().Text();
  std::string seen;
  ASSERT_TRUE(waitForLine((*p)->Stdout().Native(), "gbak 25%", &seen)) << seen;
  ASSERT_EQ(::kill((*p)->Pid(), SIGKILL), 0);
  (void)(*p)->Wait();
  ASSERT_EQ((*p)->TermSignal(), SIGKILL);
  EXPECT_EQ(testenv::ReadAll(data + "/config.yaml"), configBefore);

  // Started again, the program opens both files and shows the run that never ended as failed.
  std::string killedID;
  {
    testenv::Headless svc(env());
    auto list = svc.Call("ListRuns", {"daily", 0});
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.json().size(), 1u) << list.body;
    json run = list.json()[0];
    killedID = run["id"];
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["error"], std::string(history::kInterruptedText));
    auto full = svc.Call("GetRun", {killedID}).json();
    std::string log = full["log"];
    EXPECT_NE(log.find("job_name: Diario"), std::string::npos) << log;
    EXPECT_NE(log.find("erro: " + std::string(history::kInterruptedText)), std::string::npos) << log;
    EXPECT_EQ(svc.Call("GetConfig").json()["backup_jobs"][0]["id"], "daily");
    EXPECT_EQ(svc.Stop(), 0) << svc.Stderr();
  }

  // The next run succeeds, and the history has both.
  auto again = program({"run", "daily"});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(" success "), std::string::npos) << again.out;
  {
    testenv::ScopedEnv appdata("APPDATA", dir.str());
    auto store = history::OpenSQLite(data);
    ASSERT_TRUE(store) << store.error().Text();
    auto runs = (*store)->ListRuns(Context::Background(), "daily", 0);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].status, tarnwell::history::RunStatus::Success);
    EXPECT_EQ((*runs)[1].id, killedID);
    EXPECT_EQ((*runs)[1].status, tarnwell::history::RunStatus::Failed);
  }
  // No lock of a finished run is left behind.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(data + "/running") || fs::is_empty(data + "/running", ec));
  EXPECT_EQ(testenv::ReadAll(data + "/config.yaml"), configBefore);
}

// Files the program cannot use: start-up stops with a message naming the file, and the file stays as it
// was. chmod 000 means nothing to root, so the unreadable config.yaml is a folder in its place.
TEST_F(ProgramFaults, BrokenFilesStopStartUpAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> make;  // breaks the data folder
    std::string file;            // the file the message must name
  } cases[] = {
      {"config.yaml is a folder",
       [&] {
         fs::create_directories(data + "/config.yaml");
         ASSERT_TRUE(platform::WriteFileAtomic(data + "/config.yaml/keep.txt", "dentro da pasta\n", 0600));
       },
       data + "/config.yaml"},
      {"runs.db is not a database",
       [&] {
         writeConfig(*document());
         std::string junk;
         for (int i = 0; i < 300; i++)
           junk += "isto não é um banco de dados SQLite " + std::to_string(i) + "\n";
         ASSERT_TRUE(platform::WriteFileAtomic(data + "/runs.db", junk, 0644));
       },
       data + "/runs.db"},
      {"runs.db is a truncated database",
       [&] {
         writeConfig(*document());
         {
           testenv::ScopedEnv appdata("APPDATA", dir.str());
           auto s = history::OpenSQLite(data);
           ASSERT_TRUE(s);
         }
         std::string db = testenv::ReadAll(data + "/runs.db");
         ASSERT_GT(db.size(), 100u);
         // A header that no longer matches the file: the page size claims more than there is.
         db[16] = 0x7f;
         db[17] = 0x00;
         ASSERT_TRUE(platform::WriteFileAtomic(data + "/runs.db", db, 0644));
       },
       data + "/runs.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    c.make();
    auto before = testenv::Snapshot(data);
    ASSERT_FALSE(before.empty());

    struct Try {
      const char* how;
      std::vector<std::string> args;
    } tries[] = {{"headless", {"--headless"}}, {"run", {"run", "daily"}}, {"agent", {"agent"}}};
    for (const auto& t : tries) {
      SCOPED_TRACE(t.how);
      auto o = program(t.args);
      EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
      EXPECT_EQ(o.out.find("http://"), std::string::npos) << "the pages were served: " << o.out;
      EXPECT_NE(o.err.find(c.file), std::string::npos) << o.err;
      EXPECT_EQ(testenv::Snapshot(data), before) << "the data folder changed";
      EXPECT_TRUE(fs::exists(c.file));
    }
  }
}

// Without a Secret Service the program still starts; whatever needs a secret says plainly why it
// cannot have it.
TEST_F(ProgramFaults, NoSecretServiceStartsAndSaysSo) {
  auto doc = document();
  doc->backup_jobs[0].archive_password_ref = "job/daily-" + fbID + "/archive_password";
  // Chosen by name: "auto" would take another store where one can be used (systemd-creds, as root).
  doc->app.secret_store = "secret-service";
  writeConfig(*doc);
  const std::string noBus = "unix:path=" + dir.str() + "/no-bus-here";
  const std::string plain = "the system secret store (Secret Service) is not available";
  auto e = env();
  e["DBUS_SESSION_BUS_ADDRESS"] = noBus;
  {
    testenv::Headless svc(e);
    // Reads that do not need a secret work.
    EXPECT_EQ(svc.Call("ListJobs").status, 200);
    EXPECT_EQ(svc.Call("ListRuns", {"", 0}).status, 200);
    // The questions about secrets answer with the reason rather than a false "no password".
    for (const auto& [method, arg] : std::vector<std::pair<std::string, std::string>>{
             {"FirebirdSecretStatus", fbID}, {"JobArchivePasswordStatus", "daily"}}) {
      SCOPED_TRACE(method);
      auto a = svc.Call(method, {arg});
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_NE(a.body.find(plain), std::string::npos) << a.body;
    }
    // Saving a password says it could not be stored.
    auto save = svc.Call("SaveFirebirdProfile", {{{"profile",
                                                   {{"id", fbID},
                                                    {"name", "Demo"},
                                                    {"host", Env("TARNWELL_TEST_FB_HOST")},
                                                    {"database", Env("TARNWELL_TEST_FB_DATABASE")},
                                                    {"user", Env("TARNWELL_TEST_FB_USER")}}},
                                                  {"password", "nova-senha"}}});
    EXPECT_EQ(save.status, 500) << save.body;
    EXPECT_NE(save.body.find(plain), std::string::npos) << save.body;
    // The connection test shows it in its result.
    auto test = svc.Call("TestFirebird", {fbID}).json();
    EXPECT_FALSE(test["ok"].get<bool>());
    EXPECT_NE(test.dump().find(plain), std::string::npos) << test.dump();
    // A run cannot start and says why; nothing is recorded for it.
    auto run = svc.Call("RunJob", {"daily"});
    EXPECT_EQ(run.status, 500) << run.body;
    EXPECT_NE(run.body.find(plain), std::string::npos) << run.body;
    EXPECT_EQ(svc.Stop(), 0) << svc.Stderr();
  }
  // The command line says the same.
  auto has = program({"secret", "has", "fb/" + fbID + "/password"}, {{"DBUS_SESSION_BUS_ADDRESS", noBus}});
  EXPECT_EQ(has.exitCode, 1);
  EXPECT_NE(has.err.find(plain), std::string::npos) << has.err;
  auto run = program({"run", "daily"}, {{"DBUS_SESSION_BUS_ADDRESS", noBus}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find(plain), std::string::npos) << run.err;
}
