#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/timefmt.h"
#include "process/process.h"
#include "history/sqlite_store.h"
#include "platform/file.h"
#include "support/testenv.h"

using namespace tarnwell;
using testenv::Env;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// `tarnwell agent` in its own data folder, its log collected as it runs.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& appdata) {
    auto p = process::Process::Start(Context::Background(),
                                     {.path = TARNWELL_BIN, .args = {"agent"}, .env = {{"APPDATA", appdata}},
                                      .pipeStdout = false});
    if (!p) throw std::runtime_error(p.error().Text());
    proc_ = std::move(*p);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(proc_->Stderr().Native(), buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~AgentProcess() {
    Stop();
    reader_.join();
  }
  int Stop() {
    if (!stopped_) {
      ::kill(proc_->Pid(), SIGTERM);
      (void)proc_->Wait();
      stopped_ = true;
    }
    return proc_->ExitCode();
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool WaitFor(const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::unique_ptr<process::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
  bool stopped_ = false;
};

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The searched text must not be
// empty, or the loop would not advance.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

class AgentTest : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  std::string ref = "fb/agent-" + std::to_string(::getpid()) + "/password";
  void SetUp() override {
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
    auto set = process::Run(Context::Background(),
                            {.path = "/bin/sh",
                             .args = {"-c", "printf %s \"$PW\" | \"$0\" secret set \"$1\"", TARNWELL_BIN, ref},
                             .env = {{"PW", Env("TARNWELL_TEST_FB_PASSWORD")}}});
    ASSERT_TRUE(set) << set.error().Text();
    fs::create_directories(dir.path() / "Tarnwell");
    fs::create_directories(dir.path() / "dest");
  }
  void writeConfig(const std::string& jobs) {
    std::string yaml =
        "app: {timezone: UTC, history_keep: 100, staging_dir: '" + dir.str() + "/staging'}\n"
        "firebird_profiles:\n"
        "  - {id: demo, host: 127.0.0.1, database: '" + Env("TARNWELL_TEST_FB_DATABASE") + "', user: " +
        Env("TARNWELL_TEST_FB_USER") + ", password_ref: '" + ref + "'}\n"
        "  - {id: broken, host: 127.0.0.1, database: /nonexistent/none.fdb, user: SYSDBA, password_ref: '" + ref + "'}\n"
        "cloud_profiles:\n"
        "  - {id: pasta, provider: local, base_path: '" + dir.str() + "/dest'}\n"
        "backup_jobs:\n" + jobs;
    ASSERT_TRUE(platform::WriteFileAtomic(dir.str() + "/Tarnwell/config.yaml", yaml, 0600));
  }
  std::string history() {
    auto out = process::Run(Context::Background(),
                            {.path = TARNWELL_BIN, .args = {"history", "--limit", "100"}, .env = {{"APPDATA", dir.str()}}});
    return out ? out->out : "";
  }
};

}  // namespace

TEST_F(AgentTest, RunsScheduledJobsAndSkipsOnesOutsideTheirWindow) {
  // A window that is certainly not now: starts in two hours, lasts one.
  auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  auto hm = [](std::chrono::system_clock::time_point t) {
    return FormatRFC3339(t).substr(11, 5);
  };
  writeConfig(
      "  - {id: every, name: Sempre, firebird_profile_id: demo, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 2s'}\n"
      "  - {id: later, name: Fora, firebird_profile_id: demo, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 1s', allowed_window_start: '" + hm(now + 2h) + "', allowed_window_end: '" +
      hm(now + 3h) + "'}\n");
  AgentProcess agent(dir.str());
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(agent.Stop(), 0);
  std::string log = agent.Log();
  EXPECT_NE(log.find("backup outside window, skipping job=later"), std::string::npos) << log;
  std::string runs = history();
  EXPECT_GE(count(runs, "  Sucesso  "), 2u) << runs << log;
  EXPECT_EQ(runs.find("Executando"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("later"), std::string::npos) << runs;
}

// With retry_count 3 the job gets three attempts in all: the second after 1 second and the third
// after 2.
TEST_F(AgentTest, RetriesAFailingJobWithGrowingWaits) {
  writeConfig(
      "  - {id: fails, name: Falha, firebird_profile_id: broken, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 1s', retry_count: 3, retry_interval_sec: 1}\n");
  AgentProcess agent(dir.str());
  ASSERT_TRUE(agent.WaitFor("scheduled backup failed job=fails err=\"Falha no gbak", 30s)) << agent.Log();
  agent.Stop();
  std::string log = agent.Log();
  // The job comes due again every second, so the log is cut at the first final failure; retries of
  // a later round would spoil the exact count.
  std::string first = log.substr(0, log.find("scheduled backup failed job=fails err=\"Falha no gbak"));
  EXPECT_EQ(count(first, "retrying backup job=fails"), 2u) << log;
  EXPECT_NE(first.find("attempt=2 wait=1s"), std::string::npos) << log;
  EXPECT_NE(first.find("attempt=3 wait=2s"), std::string::npos) << log;
  EXPECT_NE(log.find("Backup agendado falhou (Falha): "), std::string::npos) << log;
}

// A config.yaml edited by hand with values the rules refuse: a connection's port out of range and a negative
// retention. `config check` names both with their record and field; the agent names them at start and
// leaves out the two jobs they would run wrongly, and the other job runs. A run of a refused job from a
// terminal is refused at once, for the same reason, and nothing is recorded for it.
TEST_F(AgentTest, HandEditedBadValuesAreNamedAndOnlyTheirJobsStop) {
  writeConfig(
      "  - {id: every, name: Sempre, firebird_profile_id: demo, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 1s', retention_count: 2}\n"
      "  - {id: negative, name: Negativa, firebird_profile_id: demo, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 1s', retention_count: -5}\n"
      "  - {id: port, name: Porta, firebird_profile_id: wide, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 1s'}\n");
  auto text = platform::ReadFile(dir.str() + "/Tarnwell/config.yaml");
  ASSERT_TRUE(text);
  std::string yaml = *text;
  yaml.insert(yaml.find("cloud_profiles:"), "  - {id: wide, host: 127.0.0.1, port: 70000, database: /x.fdb, user: SYSDBA}\n");
  ASSERT_TRUE(platform::WriteFileAtomic(dir.str() + "/Tarnwell/config.yaml", yaml, 0600));

  process::Output out;
  auto checked = process::Run(Context::Background(),
                              {.path = TARNWELL_BIN, .args = {"config", "check"}, .env = {{"APPDATA", dir.str()}}}, &out);
  ASSERT_FALSE(checked);
  EXPECT_EQ(out.out,
            "firebird_profiles[wide].port (porta): use um número de 1 a 65535 (0: 3050)\n"
            "backup_jobs[negative].retention_count (retenção): mantenha de 1 a 1000 backups (0: sem limite)\n");

  AgentProcess agent(dir.str());
  ASSERT_TRUE(agent.WaitFor("agent started", 20s)) << agent.Log();
  std::string log = agent.Log();
  EXPECT_NE(log.find("configuração: firebird_profiles[wide].port (porta): use um número de 1 a 65535"), std::string::npos) << log;
  EXPECT_NE(log.find("configuração: backup_jobs[negative].retention_count (retenção)"), std::string::npos) << log;
  EXPECT_NE(log.find("job negative não agendado: configuração inválida: backup_jobs[negative].retention_count"), std::string::npos) << log;
  EXPECT_NE(log.find("job port não agendado: configuração inválida: firebird_profiles[wide].port"), std::string::npos) << log;
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(agent.Stop(), 0);
  std::string runs = history();
  EXPECT_GE(count(runs, "every"), 1u) << runs << agent.Log();
  EXPECT_EQ(runs.find("negative"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("port"), std::string::npos) << runs;

  out = {};
  auto ran = process::Run(Context::Background(),
                          {.path = TARNWELL_BIN, .args = {"run", "negative"}, .env = {{"APPDATA", dir.str()}}}, &out);
  ASSERT_FALSE(ran);
  EXPECT_NE(out.err.find("configuração inválida do job \"negative\": backup_jobs[negative].retention_count"), std::string::npos)
      << out.err;
  EXPECT_EQ(history().find("negative"), std::string::npos);
}

// Two agents on one data folder: the second says who schedules and leaves; a run of the job from a
// terminal during a scheduled one is refused; no two runs of the job ever overlap. A schedule edited
// by hand into something the parser refuses leaves that job out and says so, and the rest still runs.
TEST_F(AgentTest, OneSchedulerPerDataFolderAndOneRunPerJob) {
  writeConfig(
      "  - {id: every, name: Sempre, firebird_profile_id: demo, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '@every 1s', retention_count: 0,\n"
      "     pre_actions: [{id: p, type: command, enabled: true, command: 'sleep 1.5'}]}\n"
      "  - {id: bad, name: Errado, firebird_profile_id: demo, cloud_profile_id: pasta, enabled: true,\n"
      "     schedule: '0 0 2 * * *'}\n");
  AgentProcess first(dir.str());
  ASSERT_TRUE(first.WaitFor("agent started", 20s)) << first.Log();
  EXPECT_NE(first.Log().find("job bad não agendado: agendamento inválido: são 5 campos (minuto hora dia mês dia-da-semana), e há 6"),
            std::string::npos)
      << first.Log();

  AgentProcess second(dir.str());
  ASSERT_TRUE(second.WaitFor("agente não iniciado", 20s)) << second.Log();
  EXPECT_EQ(second.Stop(), 1);
  EXPECT_NE(second.Log().find("já são executados por outro processo (pid "), std::string::npos) << second.Log();
  EXPECT_NE(second.Log().find("tarnwell agent"), std::string::npos) << second.Log();

  auto store = history::OpenSQLite(dir.str() + "/Tarnwell");
  ASSERT_TRUE(store) << store.error().Text();
  auto runningNow = [&] {
    auto runs = (*store)->ListRuns(Context::Background(), "every", 5);
    return runs && !runs->empty() && runs->front().status == tarnwell::history::RunStatus::Running;
  };
  bool refused = false;
  for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!runningNow() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    process::Output out;
    auto r = process::Run(Context::Background(),
                          {.path = TARNWELL_BIN, .args = {"run", "every"}, .env = {{"APPDATA", dir.str()}}}, &out);
    if (!r) {
      ASSERT_NE(r.error().Find<process::ExitError>(), nullptr) << r.error().Text();
      refused = out.err.find("já existe um backup em andamento do job \"every\"") != std::string::npos;
      EXPECT_TRUE(refused) << out.err;
    }
  }
  EXPECT_TRUE(refused);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(first.Stop(), 0);

  auto runs = (*store)->ListRuns(Context::Background(), "every", 100);
  ASSERT_TRUE(runs);
  ASSERT_GE(runs->size(), 2u);
  std::sort(runs->begin(), runs->end(), [](auto& a, auto& b) { return a.started_at < b.started_at; });
  for (size_t i = 0; i + 1 < runs->size(); ++i) {
    EXPECT_NE((*runs)[i].status, tarnwell::history::RunStatus::Running);
    EXPECT_LE((*runs)[i].finished_at, (*runs)[i + 1].started_at)
        << FormatRFC3339((*runs)[i].finished_at) << " > " << FormatRFC3339((*runs)[i + 1].started_at);
  }
  auto bad = (*store)->ListRuns(Context::Background(), "bad", 10);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());
}
