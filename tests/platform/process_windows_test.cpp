// Child processes on Windows with real processes: a small helper program of the test's own
// (process_windows_helper.exe, built beside this one) and the system's cmd.exe. Also the forced end by
// image name, the single instance over the named mutex and pipe, and the private folder.
#include <windows.h>
// aclapi.h needs windows.h first.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "backup/actions.h"
#include "base/strings.h"
#include "process/process.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/env.h"
#include "platform/taskkill.h"
#include "platform/wide_windows.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::Command;

fs::path selfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

std::string u8(const fs::path& p) {
  return platform::Narrow(p.wstring());
}

// The helper is built beside the test binary.
std::string helper() {
  return u8(selfPath().parent_path() / L"process_windows_helper.exe");
}

// A folder of its own under the temporary folder, with a name that needs UTF-16 to be right.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            (L"tarnwell-ção-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return u8(path_); }

 private:
  fs::path path_;
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool processGone(DWORD pid, DWORD waitMs = 5000) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool ended = WaitForSingleObject(h, waitMs) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

std::string readText(const fs::path& p) {
  auto r = platform::ReadFile(u8(p));
  return r ? *r : "";
}

TEST(WindowsProcess, ArgumentsReachTheChildAsGiven) {
  // Quoting by the C runtime's rules: blanks, quotes, and backslashes that come before a quote (or the
  // end of a quoted argument) are the cases it reads differently from plain text.
  std::vector<std::string> args = {"plain",        "a b",         "",      "ção e ñ",       "q\"uote",
                                   "\"both\"",     "back\\slash", "end\\", "end with sp\\", "tr\\\"icky",
                                   "\\\\srv\\x\\", "%PATH%",      "a\tb",  "x & y | z",     "^caret"};
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  Command c{.path = helper(), .args = {"args"}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto out = process::Run(Context::Background(), c);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->out, want);

  // A program whose own path has a blank and letters outside ASCII.
  TempDir dir;
  fs::create_directories(dir.path() / L"pasta ção");
  fs::path copy = dir.path() / L"pasta ção" / L"ajudante.exe";
  fs::copy_file(platform::Widen(helper()), copy);
  auto viaCopy = process::Run(Context::Background(), Command{.path = u8(copy), .args = {"args", "x y"}});
  ASSERT_TRUE(viaCopy) << viaCopy.error().Text();
  EXPECT_EQ(viaCopy->out, "[x y]\n");
}

TEST(WindowsProcess, ExitCodesEnvironmentAndInput) {
  struct Case {
    int code;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{0, ""}, {3, "exit status 3"}, {255, "exit status 255"}}) {
    SCOPED_TRACE(c.code);
    process::Output partial;
    auto out = process::Run(Context::Background(),
                            Command{.path = helper(), .args = {"exit", std::to_string(c.code)}}, &partial);
    if (c.err.empty()) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(out->exitCode, 0);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.err);
    ASSERT_NE(out.error().Find<process::ExitError>(), nullptr);
    EXPECT_EQ(out.error().Find<process::ExitError>()->code, c.code);
    EXPECT_EQ(partial.exitCode, c.code);
  }

  // Variables given with the command reach it, in UTF-8 both ways; one whose name differs from an
  // inherited one only in case replaces it (Windows names ignore case).
  SetEnvironmentVariableW(L"TARNWELL_CASE", L"herdado");
  auto env = process::Run(
      Context::Background(),
      Command{.path = helper(), .args = {"env", "TARNWELL_X"}, .env = {{"TARNWELL_X", "valor ção"}}});
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->out, "valor ção");
  auto replaced = process::Run(
      Context::Background(),
      Command{.path = helper(), .args = {"env", "TARNWELL_CASE"}, .env = {{"tarnwell_case", "novo"}}});
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(replaced->out, "novo");
  auto inherited =
      process::Run(Context::Background(), Command{.path = helper(), .args = {"env", "TARNWELL_CASE"}});
  ASSERT_TRUE(inherited) << inherited.error().Text();
  EXPECT_EQ(inherited->out, "herdado");
  SetEnvironmentVariableW(L"TARNWELL_CASE", nullptr);

  // The whole input fits the pipe before the child starts; without input the child reads an empty stream.
  std::string input;
  for (size_t i = 0; input.size() < process::kMaxInput; ++i) input += "linha " + std::to_string(i) + "\n";
  input.resize(process::kMaxInput);
  auto echoed =
      process::Run(Context::Background(), Command{.path = helper(), .args = {"stdin"}, .input = input});
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(echoed->out.size(), input.size());
  EXPECT_TRUE(echoed->out == input);
  auto empty = process::Run(Context::Background(), Command{.path = helper(), .args = {"stdin"}});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->out, "");
}

TEST(WindowsProcess, ProgramLookup) {
  auto cmd = process::LookPath("cmd");
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_TRUE(EqualFold(fs::path(platform::Widen(*cmd)).filename().string(), "cmd.exe")) << *cmd;
  // A path without its extension gets the PATHEXT ones.
  std::string noExt = helper().substr(0, helper().size() - 4);
  auto byPath = process::LookPath(noExt);
  ASSERT_TRUE(byPath) << byPath.error().Text();
  EXPECT_TRUE(EqualFold(*byPath, helper())) << *byPath;

  EXPECT_EQ(process::LookPath("tarnwell-no-such-program").error().Text(),
            "exec: \"tarnwell-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(process::LookPath("C:\\nope\\app.exe").error().Text(),
            "exec: \"C:\\\\nope\\\\app.exe\": no such executable file");

  struct Case {
    std::string name;
    bool path;
  };
  for (const auto& c : std::vector<Case>{{"gbak", false},
                                         {"gbak.exe", false},
                                         {"bin\\gbak", true},
                                         {"bin/gbak", true},
                                         {"C:gbak", true},
                                         {"C:\\fb\\gbak.exe", true},
                                         {"\\\\srv\\fb\\gbak.exe", true}}) {
    EXPECT_EQ(platform::IsProgramPath(c.name), c.path) << c.name;
  }
}

// Everything the cancelled child started ends with it: they share its job. Without a group of its own
// only the child ends, which shows the job is what does it.
TEST(WindowsProcess, CancelEndsTheChildAndWhatItStarted) {
  for (bool ownGroup : {true, false}) {
    SCOPED_TRACE(ownGroup ? "own group" : "no group");
    TempDir dir;
    fs::path pidFile = dir.path() / L"neto.pid";
    Context ctx = Context::Background().WithCancel();
    auto p = process::Process::Start(
        ctx, Command{.path = helper(), .args = {"spawn-child", u8(pidFile)}, .ownGroup = ownGroup});
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE(waitFor([&] { return !readText(pidFile).empty(); }));
    DWORD grandchild = DWORD(std::stoul(readText(pidFile)));
    auto start = std::chrono::steady_clock::now();
    ctx.Cancel();
    auto st = (*p)->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "signal: killed");
    EXPECT_EQ((*p)->TermSignal(), 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (ownGroup) {
      EXPECT_TRUE(processGone(grandchild)) << "the grandchild outlived the cancelled run";
    } else {
      EXPECT_FALSE(processGone(grandchild, 200)) << "without a job the grandchild should run on";
      HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, grandchild);
      if (h) {
        TerminateProcess(h, 1);
        CloseHandle(h);
      }
    }
  }
}

TEST(WindowsProcess, DeadlineEndsALongChild) {
  Context ctx = Context::Background().WithTimeout(200ms);
  auto out = process::Run(ctx, Command{.path = helper(), .args = {"sleep", "30000"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "signal: killed");
}

TEST(WindowsTaskKill, EndsEveryProcessOfTheNameAndAnswersLikeTheTool) {
  TempDir dir;
  const std::string image = "tarnwell-vítima.exe";
  fs::path exe = dir.path() / platform::Widen(image);
  fs::copy_file(platform::Widen(helper()), exe);
  std::vector<std::unique_ptr<process::Process>> victims;
  std::set<std::string> want;
  for (int i = 0; i < 2; ++i) {
    auto p =
        process::Process::Start(Context::Background(), Command{.path = u8(exe), .args = {"sleep", "60000"}});
    ASSERT_TRUE(p) << p.error().Text();
    want.insert("SUCCESS: The process \"" + image + "\" with PID " + std::to_string((*p)->Pid()) +
                " has been terminated.");
    victims.push_back(std::move(*p));
  }
  // The name is compared without regard to case, as Windows does.
  auto out = platform::KillByImageName("TARNWELL-VíTIMA.EXE");
  EXPECT_EQ(out.exitCode, 0) << out.output;
  std::set<std::string> got;
  for (auto& l : Split(out.output, "\n")) {
    if (!l.empty()) got.insert(l);
  }
  EXPECT_EQ(got, want) << out.output;
  for (auto& v : victims) EXPECT_EQ(v->Wait().error().Text(), "signal: killed");

  auto none = platform::KillByImageName(image);
  EXPECT_EQ(none.exitCode, 128);
  EXPECT_EQ(none.output, "ERROR: The process \"" + image + "\" not found.\n");
  // The kill action takes that as "already gone".
  auto action = backup::killApp(Context::Background(), u8(exe));
  ASSERT_TRUE(action.status) << action.output;
  EXPECT_TRUE(action.output.ends_with("\n(processo já não estava em execução — ok)\n")) << action.output;

}

// Never the process that asks, though it has the name. Checked in a copy of this program under a name of
// its own, run for this test alone: under a parallel ctest other copies of this binary come and go.
TEST(WindowsTaskKill, NeverTheProcessThatAsks) {
  if (!platform::Getenv("TARNWELL_KILL_SELF").empty()) {
    auto self = platform::KillByImageName(u8(selfPath().filename()));
    EXPECT_EQ(self.exitCode, 128) << self.output;
    return;
  }
  const fs::path copy = selfPath().parent_path() / (L"tarnwell-proprio-" + std::to_wstring(GetCurrentProcessId()) + L".exe");
  fs::copy_file(selfPath(), copy, fs::copy_options::overwrite_existing);
  process::Output out;
  auto r = process::Run(Context::Background().WithTimeout(std::chrono::minutes(1)),
                        Command{.path = u8(copy), .args = {"--gtest_filter=WindowsTaskKill.NeverTheProcessThatAsks"},
                                .env = {{"TARNWELL_KILL_SELF", "1"}}},
                        &out);
  std::error_code ec;
  fs::remove(copy, ec);
  ASSERT_TRUE(r) << out.out << out.err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(WindowsShell, CommandLineGoesToCmdAsWritten) {
  struct Case {
    std::string command;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"echo %TARNWELL_X%", "valor\r\n", ""},
      // Quotes and the characters cmd.exe acts on reach it as written, not escaped for the C runtime.
      {"echo \"a & b\" & echo c", "\"a & b\" \r\nc\r\n", ""},
      {"echo um>&2& exit /b 7", "um\r\n", "exit status 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto sh = platform::ShellCommand(c.command);
    Command cmd{.path = sh.program,
                .args = sh.args,
                .env = {{"TARNWELL_X", "valor"}},
                .mergeStderr = true,
                .verbatimArgs = sh.verbatimArgs};
    process::HideConsole(cmd);
    process::Output partial;
    auto out = process::Run(Context::Background(), cmd, &partial);
    if (c.err.empty()) {
      ASSERT_TRUE(out) << out.error().Text() << partial.out;
      EXPECT_EQ(out->out, c.out);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), c.err);
      EXPECT_EQ(partial.out, c.out);
    }
  }

  // An argument outside ASCII reaches cmd.exe whole: it hands it on to a program it starts.
  auto sh = platform::ShellCommand("\"" + helper() + "\" args \"ção\" %TARNWELL_X%");
  auto viaCmd = process::Run(
      Context::Background(),
      Command{.path = sh.program, .args = sh.args, .env = {{"TARNWELL_X", "ñ"}}, .verbatimArgs = true});
  ASSERT_TRUE(viaCmd) << viaCmd.error().Text();
  EXPECT_EQ(viaCmd->out, "[ção]\n[ñ]\n");
}

TEST(WindowsShell, ActionSeesTheRunsVariables) {
  backup::ActionContext ac{.job_id = "job-1",
                           .job_name = "Diário",
                           .run_id = "run-9",
                           .status = "success",
                           .remote_key = "pasta/copia.fbk.gz",
                           .local_path = "C:\\Backups\\copia.fbk.gz"};
  // The values go on to a program as they are (cmd.exe's own echo writes in the console's code page).
  auto r = backup::runShellCommand(Context::Background(),
                                   "\"" + helper() +
                                       "\" args %TARNWELL_JOB_ID% %TARNWELL_JOB_NAME% %TARNWELL_RUN_ID% "
                                       "%TARNWELL_STATUS% %TARNWELL_REMOTE_KEY% "
                                       "%TARNWELL_LOCAL_PATH%",
                                   ac);
  ASSERT_TRUE(r.status) << r.status.error().Text() << r.output;
  EXPECT_EQ(r.output,
            "[job-1]\n[Diário]\n[run-9]\n[success]\n[pasta/copia.fbk.gz]\n[C:\\Backups\\copia.fbk.gz]\n");

  auto failed = backup::runShellCommand(Context::Background(), "echo falhou& exit /b 4", ac);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Text(), "exit status 4");
  EXPECT_EQ(failed.output, "falhou\r\n");
}

TEST(WindowsShell, BatchFileStartedThroughTheShell) {
  TempDir dir;
  fs::path bat = dir.path() / L"iniciar ção.bat";
  fs::path marker = dir.path() / L"iniciado.txt";
  ASSERT_TRUE(
      platform::WriteFileAtomic(u8(bat), "@echo off\r\necho [%~1] [%2]> \"%~dp0iniciado.txt\"\r\n", 0644));
  auto cmd = backup::buildStartCmd(u8(bat), {"a b", "c"});
  EXPECT_TRUE(EqualFold(fs::path(platform::Widen(cmd.path)).filename().string(), "cmd.exe")) << cmd.path;
  EXPECT_TRUE(cmd.hidden);
  EXPECT_TRUE(cmd.detached);

  Context ctx = Context::Background().WithCancel();
  auto r = backup::startApp(ctx, u8(bat), "\"a b\" c");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  ctx.Cancel();  // a started program is not bound to the run
  ASSERT_TRUE(waitFor([&] { return readText(marker).ends_with("\n"); })) << "the batch file did not run";
  EXPECT_EQ(readText(marker), "[a b] [c]\r\n");
}

TEST(WindowsSingleInstance, ASecondLaunchIsHandedToTheFirst) {
  platform::InstanceOptions opts{.id = "tarnwell-test-" + std::to_string(GetCurrentProcessId()), .dir = {}, .wait = 2s};
  std::mutex mu;
  std::vector<platform::SecondLaunch> seen;
  auto first =
      platform::ClaimSingleInstance(opts, {{"a"}, "C:\\first"}, [&](const platform::SecondLaunch& l) {
        std::lock_guard lock(mu);
        seen.push_back(l);
      });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  std::string pipe = (*first)->SocketPath();
  EXPECT_TRUE(pipe.starts_with("\\\\.\\pipe\\" + opts.id + "-S-1-")) << pipe;

  // The same process, even the same thread, counts as a second launch: the claim is not recursive.
  auto second = platform::ClaimSingleInstance(
      opts, {{"--minimized", "duas palavras", "", "ção"}, "C:\\Pasta ção"}, nullptr);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second) << "the second launch became an instance of its own";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cwd, "C:\\Pasta ção");
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--minimized", "duas palavras", "", "ção"}));
  }
  // Released from another thread than the one that claimed: the next launch is the instance.
  std::thread([&] { (*first)->Release(); }).join();
  auto third = platform::ClaimSingleInstance(opts, {}, nullptr);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(*third);
}

TEST(WindowsSingleInstance, AHolderThatNeverAnswersIsReported) {
  std::string id = "tarnwell-mudo-" + std::to_string(GetCurrentProcessId());
  // The names carry the user's SID: learn it from a claim, then let go.
  std::string pipe;
  {
    auto probe = platform::ClaimSingleInstance({.id = id, .dir = {}}, {}, nullptr);
    ASSERT_TRUE(probe && *probe);
    pipe = (*probe)->SocketPath();
  }
  std::wstring mutexName = L"Local\\" + platform::Widen(pipe.substr(pipe.rfind('\\') + 1));
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    HANDLE m = CreateMutexW(nullptr, TRUE, mutexName.c_str());
    SetEvent(held);
    WaitForSingleObject(done, INFINITE);
    ReleaseMutex(m);
    CloseHandle(m);
  });
  WaitForSingleObject(held, INFINITE);
  auto r = platform::ClaimSingleInstance({.id = id, .dir = {}, .wait = 300ms}, {}, nullptr);
  SetEvent(done);
  holder.join();
  CloseHandle(held);
  CloseHandle(done);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("does not answer"), std::string::npos) << r.error().Text();
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The folder's access list after EnsurePrivateDir: not inherited, one entry, for this user. Wine keeps no
// access lists on files (it makes one up from the Unix mode bits), so there is nothing to look at there.
void expectOnlyThisUser(const fs::path& dir) {
  if (underWine()) return;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  GetSecurityDescriptorControl(sd, &control, &rev);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder still inherits access";
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  CloseHandle(token);
  EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                       reinterpret_cast<TOKEN_USER*>(buf)->User.Sid));
  LocalFree(sd);
}

TEST(WindowsSingleInstance, PrivateFolder) {
  TempDir dir;
  fs::path made = dir.path() / L"nova";
  auto r = platform::EnsurePrivateDir(u8(made));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::is_directory(made));
  expectOnlyThisUser(made);

  fs::path open = dir.path() / L"aberta";
  fs::create_directory(open);
  ASSERT_TRUE(platform::EnsurePrivateDir(u8(open)));
  expectOnlyThisUser(open);

  fs::path file = dir.path() / L"arquivo";
  ASSERT_TRUE(platform::WriteFileAtomic(u8(file), "x", 0600));
  auto notDir = platform::EnsurePrivateDir(u8(file));
  ASSERT_FALSE(notDir);
  EXPECT_NE(notDir.error().Text().find("not a private folder"), std::string::npos) << notDir.error().Text();
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists on files: the folders' lists were not checked";
}

// Ctrl+C at the console reaches the callback once, on a thread of its own, and the program runs on. The
// test takes a console of its own first: Wine delivers control events only to one it made itself (and
// Ctrl+Break not at all, so both events here are Ctrl+C).
TEST(WindowsStopRequest, ConsoleCtrlCCallsOnStopOnce) {
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << platform::LastError().Text();
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  ASSERT_TRUE(platform::OnStopRequest([&] {
    thread = GetCurrentThreadId();
    ++calls;
  }));
  EXPECT_FALSE(platform::OnStopRequest([] {})) << "set up twice";
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << platform::LastError().Text();
  ASSERT_TRUE(waitFor([&] { return calls.load() > 0; }, 5s));
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(thread.load(), GetCurrentThreadId());
}

}  // namespace
}  // namespace tarnwell
