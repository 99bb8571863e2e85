// The Firebird server stops while gbak is reading the database. The server is shared by every test on
// the machine: this test runs alone (RUN_SERIAL) and starts the server again however it ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/backup_fixture.h"
#include "backup/engine.h"
#include "firebird/usererror.h"
#include "history/sqlite_store.h"
#include "platform/file.h"

using namespace tarnwell;
using namespace tarnwell::backup;
using testenv::Env;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInit = "/etc/init.d/firebird3.0";

bool listening() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(Env("TARNWELL_TEST_FB_PORT"))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Stops the server on request; starts it again when asked or when the test ends, whatever happened.
// Should this process die before its destructor runs (a crash, a time-out kill), a watcher of its own
// starts the server once the process is gone and the marker file is still there.
class ServerGuard {
 public:
  ~ServerGuard() {
    Start();
    if (watcher_) {
      ::kill(watcher_->Pid(), SIGTERM);
      (void)watcher_->Wait();
    }
  }
  Status Stop() {
    if (!watcher_) {
      marker_ = fs::temp_directory_path().string() + "/tarnwell-firebird-stopped-" + std::to_string(::getpid());
      process::Command w{.path = "/bin/sh",
                         .args = {"-c",
                                  "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; "
                                  "if [ -e \"$2\" ]; then \"$3\" start; rm -f \"$2\"; fi",
                                  "watch", std::to_string(::getpid()), marker_, kInit}};
      w.pipeStdout = w.pipeStderr = false;
      auto p = process::Process::Start(Context::Background(), w);
      if (!p) return Fail(p.error());
      watcher_ = std::move(*p);
    }
    std::ofstream(marker_) << "stopped by the Firebird fault test\n";
    stopped_ = true;
    auto r = process::Run(Context::Background().WithTimeout(1min), {.path = kInit, .args = {"stop"}});
    if (!r) return Fail(r.error());
    return Ok();
  }
  void Start() {
    if (!stopped_) return;
    (void)process::Run(Context::Background().WithTimeout(1min), {.path = kInit, .args = {"start"}});
    for (int i = 0; i < 100 && !listening(); i++) std::this_thread::sleep_for(200ms);
    fs::remove(marker_);
    stopped_ = false;
  }

 private:
  bool stopped_ = false;
  std::string marker_;
  std::unique_ptr<process::Process> watcher_;
};

// gbak processes of this test (by the staging folder on their command line).
std::vector<pid_t> gbaks(const std::string& staging) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    // A process may end while it is read (ESRCH): it is no gbak of ours then.
    std::string cmd = platform::ReadFile((e.path() / "cmdline").string()).value_or("");
    if (cmd.find("gbak") != std::string::npos && cmd.find(staging) != std::string::npos) {
      out.push_back(std::stoi(e.path().filename().string()));
    }
  }
  return out;
}

class FirebirdStop : public testenv::BackupStoreFixture {};

}  // namespace

TEST_F(FirebirdStop, ServerStoppedDuringGbak) {
  if (::access(kInit, X_OK) != 0 || ::geteuid() != 0) {
    GTEST_SKIP() << "stopping the Firebird server needs " << kInit << " and root";
  }
  auto cfg = document();
  cfg->backup_jobs[0].gbak_options.verbose = true;

  ServerGuard server;
  std::atomic<bool> once{false};
  Status stopped = Ok();
  // At gbak's first line it is attached and reading: hold it still, stop the server under it, let it go on.
  auto stopServerInGbak = [&](const std::string& stage, int pct, const std::string&) {
    if (stage != "gbak" || pct != 25 || once.exchange(true)) return;
    auto pids = gbaks(staging);
    for (pid_t p : pids) ::kill(p, SIGSTOP);
    stopped = server.Stop();
    for (pid_t p : pids) ::kill(p, SIGCONT);
  };
  auto out = runJob(cfg, "daily", stopServerInGbak);
  ASSERT_TRUE(once) << "gbak printed nothing";
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_TRUE(out.record);
  ASSERT_FALSE(out.err) << "a backup whose server stopped cannot succeed";
  EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::FailedGbak);
  // The user reads the diagnosis: gbak failed because the server went away.
  const auto* ue = firebird::FindUserError(out.err.error());
  ASSERT_NE(ue, nullptr) << out.err.error().Text();
  EXPECT_EQ(ue->Title, "Falha no gbak");
  EXPECT_EQ(ue->Message, "O servidor Firebird não respondeu.") << out.record->log;
  EXPECT_NE(ue->Hint.find("serviço Firebird está em execução"), std::string::npos) << ue->Hint;
  EXPECT_NE(out.record->error.find("O servidor Firebird não respondeu."), std::string::npos)
      << out.record->error;
  auto stored = store->GetRun(Context::Background(), out.record->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, tarnwell::history::RunStatus::FailedGbak);
  EXPECT_NE(stored->log.find("exit_code: "), std::string::npos);
  EXPECT_TRUE(gbaks(staging).empty()) << "a gbak was left running";

  // With the server back, the same job saves again.
  server.Start();
  ASSERT_TRUE(listening());
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                50ms);
  auto ok = runJob(cfg);
  EXPECT_TRUE(ok.err) << ok.err.error().Text();
}
