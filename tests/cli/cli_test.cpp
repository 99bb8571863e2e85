/*
 * Runs the built program as a child process and checks what a caller sees: exit code, standard
 * output and standard error. The flag tests need nothing else, the config test redirects the
 * settings directory to a temporary one, and the secret test goes through the real keyring and
 * cross-checks it with secret-tool.
 */
#include <gtest/gtest.h>

#include "execwin/process.h"
#include "support/testenv.h"

using namespace tarnwell;

namespace {
// When Run reports an error, the result comes from o, which Run was given to fill. That way a test
// can check exit code and output of a failing command just like those of a successful one.
execwin::Output run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  execwin::Output o;
  auto r = execwin::Run(Context::Background(), {.path = TARNWELL_BIN, .args = std::move(args), .env = std::move(env)}, &o);
  return r ? *r : o;
}
}  // namespace

TEST(CommandLine, Flags) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    bool usage;
  } cases[] = {
      {{"-nope"}, 2, true},        {{"--nope"}, 2, true},   {{"-h"}, 0, true},
      {{"-help"}, 0, true},        {{"--help"}, 0, true},   {{"-minimized=maybe"}, 2, true},
      {{"--autostart", "version"}, 0, false}, {{"-minimized", "version"}, 0, false},
      {{"no-such-command"}, 2, true},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.exitCode, c.exit) << c.args[0];
    EXPECT_EQ(o.err.find("Usage of tarnwell:") != std::string::npos, c.usage) << c.args[0] << ": " << o.err;
  }
  auto bad = run({"-nope"});
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\n"));
  EXPECT_NE(bad.err.find("  -minimized\n    \tiniciar minimizado na bandeja do sistema\n"), std::string::npos);
  EXPECT_EQ(run({"version"}).out, "1.3.1\n");
}

TEST(CommandLine, ConfigPathCreatesTheFile) {
  testenv::TempDir dir;
  auto o = run({"config", "path"}, {{"APPDATA", dir.str()}});
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.out, dir.str() + "/Tarnwell/config.yaml\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Tarnwell" / "config.yaml"));
}

TEST(CommandLine, SecretsComeFromStandardInput) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
  std::string ref = "fb/cli-" + std::to_string(::getpid()) + "/password";
  // After -c and its script, sh takes the next arguments as $0 and $1: the program and the
  // secret's name. Neither needs quoting inside the script, and the secret reaches the program
  // only through the pipe.
  auto set = execwin::Run(Context::Background(),
                          {.path = "/bin/sh", .args = {"-c", "printf 'p@ss w0rd\\n' | \"$0\" secret set \"$1\"", TARNWELL_BIN, ref}});
  ASSERT_TRUE(set) << set.error().Text();
  auto has = run({"secret", "has", ref});
  EXPECT_EQ(has.exitCode, 0);
  EXPECT_EQ(has.out, "yes\n");
  // An independent tool reads the entry, which also fixes how it is stored: under the attribute
  // target with the prefix "tarnwell:".
  auto lookup = execwin::Run(Context::Background(),
                             {.path = "secret-tool", .args = {"lookup", "target", "tarnwell:" + ref}});
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->out, "p@ss w0rd");  // the trailing newline of the pipe is not part of the secret
  EXPECT_EQ(run({"secret", "delete", ref}).exitCode, 0);
  auto none = run({"secret", "has", ref});
  // An absent secret gives exit code 1 and "no", distinct from the 2 for a missing argument below.
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "no\n");
  EXPECT_EQ(run({"secret", "set"}).exitCode, 2);
}
