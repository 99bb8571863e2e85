#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "process/process.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::process;
using namespace std::chrono;

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
  Command c{.path = "printf", .args = {"%s|", "a b", "$HOME", "\"q\"", "; rm -rf /"}};
  auto out = process::Run(Context::Background(), c);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->out, "a b|$HOME|\"q\"|; rm -rf /|");
  EXPECT_EQ(out->exitCode, 0);
}

TEST(Process, EnvironmentOutputsAndExitStatus) {
  Command c{.path = "/bin/sh",
            .args = {"-c", "echo \"$TARNWELL_X\"; echo err >&2; read line; echo \"in=[$line]\"; exit 3"},
            .env = {{"TARNWELL_X", "valor"}}};
  Output partial;
  auto out = process::Run(Context::Background(), c, &partial);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "exit status 3");
  EXPECT_EQ(partial.exitCode, 3);
  // Standard input is /dev/null: a child that asks a question gets an empty answer, never a hang.
  EXPECT_EQ(partial.out, "valor\nin=[]\n");
  EXPECT_EQ(partial.err, "err\n");
}

TEST(Process, MissingProgram) {
  auto out = process::Run(Context::Background(), Command{.path = "tarnwell-no-such-program"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "exec: \"tarnwell-no-such-program\": executable file not found in $PATH");
}

TEST(Process, CancelKillsTheWholeProcessGroup) {
  testenv::TempDir dir;
  std::string pidFile = dir.str() + "/grandchild.pid";
  Context ctx = Context::Background().WithCancel();
  // The shell starts a grandchild that would outlive a kill of the shell alone.
  Command c{.path = "/bin/sh", .args = {"-c", "sleep 60 & echo $! > " + pidFile + "; wait"}};
  auto p = Process::Start(ctx, c);
  ASSERT_TRUE(p);
  for (int i = 0; i < 200 && !std::filesystem::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  auto start = steady_clock::now();
  std::thread([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  }).detach();
  auto st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "signal: killed");
  EXPECT_LT(steady_clock::now() - start, 10s);
  // The grandchild is gone too (reaped by init, or a zombie at most).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, DeadlineEndsALongChild) {
  Context ctx = Context::Background().WithTimeout(100ms);
  auto out = process::Run(ctx, Command{.path = "sleep", .args = {"30"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "signal: killed");
  EXPECT_EQ(ctx.Err().error().Text(), "context deadline exceeded");
}

TEST(Process, StartOnAnEndedContextFails) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto p = Process::Start(ctx, Command{.path = "true"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "context canceled");
}

// A script handed off to run on alone: through /bin/sh, in "/", with our environment, its own process
// group, and reaped without anyone waiting for it.
TEST(DetachedScript, RunsThroughTheSystemShellInTheRootFolder) {
  testenv::TempDir dir;
  std::string out = dir.str() + "/ran";
  std::string script = dir.str() + "/script.sh";
  std::ofstream(script) << "echo \"$(pwd) $TARNWELL_X $(ps -o pgid= -p $$ | tr -d ' ') $$\" > '" << out
                        << ".tmp' && mv '" << out << ".tmp' '" << out << "'\n";
  testenv::ScopedEnv x("TARNWELL_X", "valor");
  ASSERT_TRUE(platform::StartDetachedScript(script));
  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(out);
    std::getline(in, line);
  }
  ASSERT_FALSE(line.empty()) << "the script did not run";
  std::istringstream fields(line);
  std::string cwd, value, pgid, pid;
  fields >> cwd >> value >> pgid >> pid;
  EXPECT_EQ(cwd, "/");
  EXPECT_EQ(value, "valor");
  EXPECT_EQ(pgid, pid);  // a group of its own: a Ctrl-C at our terminal is not its
  EXPECT_NE(pid, std::to_string(platform::CurrentProcessId()));
  // Reaped: once it has ended, no zombie of it is left.
  std::string state = "Z";
  for (int i = 0; i < 500 && !state.empty(); ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string s;
    std::getline(stat, s);
    state = s.empty() ? "" : s.substr(s.rfind(')') + 2, 1);
    if (!state.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(state, "") << "process " << pid << " is left in state " << state;
}
