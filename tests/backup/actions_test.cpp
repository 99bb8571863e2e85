/*
 * Takes backup actions from their text to real processes: arguments are split, labels and kill
 * messages are read, then commands, kills and starts are run. runOneAction chooses by type, and
 * other tests call the pieces directly. Each result keeps its status apart from its output, so a
 * failed command can still show what it printed. The process tests need /bin/sh and /bin/sleep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/actions.h"
#include "platform/file.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::backup;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Quotes group text and disappear, even in mid-word, and backslashes stay literal. An empty pair
// of quotes gives no argument at all, and an unclosed quote runs to the end.
TEST(Actions, SplitArgs) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"\"C:\\Program Files\\x\" -a -b", {"C:\\Program Files\\x", "-a", "-b"}},
      {"\"\"", {}},
      {"   ", {}},
      {"a\t b", {"a", "b"}},
      {"pre\"fix suf\"x", {"prefix sufx"}},
      {"\"open quote runs on", {"open quote runs on"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitArgs(c.in), c.want) << c.in;
}

TEST(Actions, Labels) {
  using A = config::BackupAction;
  EXPECT_EQ(actionLabel(A{.type = "kill_app", .label = "  Parar ERP "}), "Parar ERP");
  EXPECT_EQ(actionLabel(A{.type = "kill_app", .process_name = "erp"}), "Encerrar erp");
  EXPECT_EQ(actionLabel(A{.type = "start_app", .app_path = "/opt/erp"}), "Iniciar /opt/erp");
  EXPECT_EQ(actionLabel(A{.type = "command"}), "Comando");
  // A label takes the type exactly as written, so this one matches no known type and comes back
  // untouched, though runOneAction accepts " Kill_App ".
  EXPECT_EQ(actionLabel(A{.type = "Kill_App "}), "Kill_App ");
}

TEST(Actions, FoldAndGoneMessages) {
  EXPECT_EQ(foldASCII("ação não está é ôü"), "acao nao esta e ou");
  // Folding covers a limited set of accents: these letters and the capitals pass through
  // unchanged.
  EXPECT_EQ(foldASCII("èìîòùû ÀÉ"), "èìîòùû ÀÉ");
  // Tabs, line ends, invalid bytes and the no-break space vanish without leaving a gap, so "d" and
  // "e" join; only the plain space stays.
  EXPECT_EQ(foldASCII(std::string("a\tb\r\nc\xff\xfe d\u00a0e")), "abc de");
  struct Case {
    std::string out;
    bool gone;
  } cases[] = {
      {"ERROR: The process \"x.exe\" not found.", true},
      {"ERRO: o processo \"x.exe\" não foi encontrado.", true},
      {"ERRO: o processo \"x.exe\" n\xe3o foi encontrado.", true},  // a console code page's byte for ã
      {"ERRO: O PROCESSO x NAO FOI ENCONTRADO", true},
      {"SUCCESS: terminated", false},
      {"Acesso negado", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGoneKillMessage(c.out), c.gone) << c.out;
  // Exit code 128 is enough with no output, while code 1 with a refusal remains a real failure.
  EXPECT_TRUE(processAlreadyGone(Error("exit status 128").With(process::ExitError{128}), ""));
  EXPECT_FALSE(processAlreadyGone(Error("exit status 1").With(process::ExitError{1}), "Access denied"));
}

TEST(Actions, ShellCommandSeesTheRunAndMergesOutputs) {
  // The empty fifth field is the remote key, which the command sees as an empty variable: hence
  // the "||" in the output.
  ActionContext ac{"daily", "Diário", "run-1", "running", "", "/tmp/x.fbk.gz"};
  auto r = runShellCommand(Context::Background(),
                           "  echo \"$TARNWELL_JOB_ID|$TARNWELL_JOB_NAME|$TARNWELL_RUN_ID|$TARNWELL_STATUS|"
                           "$TARNWELL_REMOTE_KEY|$TARNWELL_LOCAL_PATH\"; echo two >&2; echo three  ",
                           ac);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.output, "daily|Diário|run-1|running||/tmp/x.fbk.gz\ntwo\nthree\n");
  auto fail = runShellCommand(Context::Background(), "echo nope; exit 4", ac);
  EXPECT_EQ(fail.status.error().Text(), "exit status 4");
  EXPECT_EQ(fail.output, "nope\n");
  EXPECT_EQ(runShellCommand(Context::Background(), "  ", ac).status.error().Text(), "comando vazio");
  // The deadline has to end a command that would otherwise sleep for 20 seconds.
  Context ctx = Context::Background().WithTimeout(100ms);
  EXPECT_FALSE(runShellCommand(ctx, "sleep 20", ac).status);
}

TEST(Actions, KillAppEndsEveryProcessOfThatNameAndNoneIsFine) {
  testenv::TempDir dir;
  // A copy of sleep under a name nothing else on the machine uses.
  std::string name = "tw-victim-" + std::to_string(::getpid());
  fs::path exe = dir.path() / name;
  fs::copy_file("/bin/sleep", exe);
  std::vector<std::unique_ptr<process::Process>> victims;
  for (int i = 0; i < 2; ++i) {
    auto p = process::Process::Start(Context::Background(), {.path = exe.string(), .args = {"60"}});
    ASSERT_TRUE(p);
    victims.push_back(std::move(*p));
  }
  // Gives both children time to be running under the copied name before they are looked up by it.
  std::this_thread::sleep_for(100ms);
  // A full path names its image.
  auto r = runOneAction(Context::Background(), {.type = " Kill_App ", .process_name = exe.string()}, {});
  ASSERT_TRUE(r.status) << r.output;
  // Waiting also reaps the killed children; until then they would linger as zombies under the name
  // that the next call looks for.
  for (auto& v : victims) EXPECT_EQ(v->Wait().error().Text(), "signal: killed");
  auto none = killApp(Context::Background(), name);
  ASSERT_TRUE(none.status);
  EXPECT_TRUE(none.output.ends_with("\n(processo já não estava em execução — ok)\n")) << none.output;
  EXPECT_EQ(killApp(Context::Background(), " ").status.error().Text(), "nome do processo vazio");
}

TEST(Actions, StartAppRunsOnAloneAndScriptsGoThroughTheShell) {
  testenv::TempDir dir;
  std::string marker = dir.str() + "/started";
  std::string script = dir.str() + "/START.CMD";  // not executable: the shell runs it
  ASSERT_TRUE(platform::WriteFileAtomic(script, "echo \"$1 $2\" > \"" + marker + "\"\n", 0644));
  Context ctx = Context::Background().WithCancel();
  auto r = startApp(ctx, script, "\"a b\" c");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.output, "iniciado: " + script + " \"a b\" c\n");
  ctx.Cancel();  // a started program is not bound to the run
  // startApp does not wait for the script, so the marker is polled for, up to about two seconds.
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
  // The shell creates the marker before echo writes to it, so it may exist while still empty.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*platform::ReadFile(marker), "a b c\n");

  EXPECT_EQ(startApp(Context::Background(), "", "").status.error().Text(), "caminho do aplicativo vazio");
  EXPECT_EQ(startApp(Context::Background(), "/nope/app", "").status.error().Text(),
            "aplicativo não encontrado: /nope/app");
  // The extension is compared without regard to case, and nothing has to exist at the path to
  // build the command.
  EXPECT_EQ(buildStartCmd("/x/run.Bat", {"1"}).path, "/bin/sh");
  EXPECT_EQ(buildStartCmd("/usr/bin/erp", {"1"}).path, "/usr/bin/erp");
  EXPECT_EQ(runOneAction(Context::Background(), {.type = "reboot"}, {}).status.error().Text(),
            "tipo de ação desconhecido: \"reboot\"");
}
