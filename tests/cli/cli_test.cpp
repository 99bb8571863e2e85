#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "process/process.h"
#include "support/testenv.h"

using namespace tarnwell;

namespace {
process::Output run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  process::Output o;
  auto r = process::Run(Context::Background(), {.path = TARNWELL_BIN, .args = std::move(args), .env = std::move(env)}, &o);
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
    EXPECT_EQ(o.err.find("Uso de tarnwell:") != std::string::npos, c.usage) << c.args[0] << ": " << o.err;
  }
  auto bad = run({"-nope"});
  EXPECT_TRUE(bad.err.starts_with("opção desconhecida: -nope\n"));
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

// A hand-edited file with three bad values of three kinds: a text where a number goes, a port out of range
// in a connection without an id, a word the rules do not know. config check names each by record and
// field and exits 1; the example the program prints passes it.
TEST(CommandLine, ConfigCheckNamesEveryBadValue) {
  testenv::TempDir dir;
  std::map<std::string, std::string> env{{"APPDATA", dir.str()}};
  ASSERT_EQ(run({"config", "path"}, env).exitCode, 0);
  const auto file = dir.path() / "Tarnwell" / "config.yaml";
  std::ofstream(file, std::ios::trunc) << "firebird_profiles:\n"
                                          "  - {database: /d.fdb, port: 70000}\n"
                                          "backup_jobs:\n"
                                          "  - {id: diario, retention_count: trinta}\n"
                                          "notifications: {notify_on: never}\n";
  auto bad = run({"config", "check"}, env);
  EXPECT_EQ(bad.exitCode, 1) << bad.err;
  EXPECT_EQ(bad.out,
            "backup_jobs[diario].retention_count: use um número inteiro (está `trinta`, linha 4); o arquivo "
            "não é lido "
            "enquanto isso\n"
            "firebird_profiles[#0].port (porta): use um número de 1 a 65535 (0: 3050)\n"
            "notifications.notify_on (quando avisar): use failure ou always\n");

  auto example = run({"config", "example"});
  ASSERT_EQ(example.exitCode, 0) << example.err;
  std::ofstream(file, std::ios::trunc) << example.out;
  auto good = run({"config", "check"}, env);
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_EQ(good.out, "nenhum valor recusado na configuração\n");
}

// The data folder and everything the program makes in it are its user's alone, whatever the umask: the
// configuration, the history, the job locks. The folder it was put in is left as it was.
TEST(CommandLine, TheDataFolderIsPrivate) {
  testenv::TempDir dir;
  namespace fs = std::filesystem;
  const mode_t old = ::umask(022);
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{old};
  fs::permissions(dir.path(), fs::perms(0755));
  std::map<std::string, std::string> env{{"APPDATA", dir.str()}, {"XDG_CACHE_HOME", dir.str() + "/cache"}};
  EXPECT_EQ(run({"config", "path"}, env).exitCode, 0);
  EXPECT_EQ(run({"history"}, env).exitCode, 0);
  // A job whose connection is gone: its run takes the job's lock, then fails and is recorded.
  std::ofstream(dir.path() / "Tarnwell" / "config.yaml", std::ios::trunc)
      << "backup_jobs:\n  - {id: orfao, name: Orfao, firebird_profile_id: nada, cloud_profile_id: nada, enabled: true}\n";
  EXPECT_EQ(run({"run", "orfao"}, env).exitCode, 1);

  const fs::path data = dir.path() / "Tarnwell";
  auto modeOf = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(modeOf(data), fs::perms(0700));
  EXPECT_EQ(modeOf(data / "config.yaml"), fs::perms(0600));
  EXPECT_EQ(modeOf(data / "runs.db"), fs::perms(0600));
  EXPECT_EQ(modeOf(data / "locks"), fs::perms(0700));
  int seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    seen++;
    EXPECT_EQ(modeOf(e.path()) & fs::perms(077), fs::perms::none) << e.path();
  }
  EXPECT_GE(seen, 4);
  EXPECT_EQ(modeOf(dir.path()), fs::perms(0755));
}

// A run id the history does not have is said as such, by every command that takes one.
TEST(CommandLine, AnUnknownRunIsSaidAsSuch) {
  testenv::TempDir dir;
  std::map<std::string, std::string> env{{"APPDATA", dir.str()}, {"XDG_CACHE_HOME", dir.str() + "/cache"}};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"restore", "999", "--to", dir.str() + "/restaurado.fdb"}, "erro: nenhuma execução com o ID 999\n"},
      {{"verify", "999"}, "verificação falhou: nenhuma execução com o ID 999\n"},
      {{"verify", "999", "--deep"}, "teste da cópia guardada falhou: nenhuma execução com o ID 999\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, env);
    EXPECT_EQ(o.exitCode, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
  }
}

// A job that is not there is refused at once, in Portuguese, as a mistake of the command (exit 2): no run is
// recorded and nobody is sent a report of a failure.
TEST(CommandLine, AnUnknownJobIsRefusedAtOnce) {
  testenv::TempDir dir;
  std::map<std::string, std::string> env{{"APPDATA", dir.str()}, {"XDG_CACHE_HOME", dir.str() + "/cache"}};
  auto o = run({"run", "nojob"}, env);
  EXPECT_EQ(o.exitCode, 2);
  EXPECT_EQ(o.err, "erro: job \"nojob\" não encontrado\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(run({"history"}, env).out, "nenhuma execução registrada\n") << "no run was recorded";
}

TEST(CommandLine, SecretsComeFromStandardInput) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
  std::string ref = "fb/cli-" + std::to_string(::getpid()) + "/password";
  auto set = process::Run(Context::Background(),
                          {.path = "/bin/sh", .args = {"-c", "printf 'p@ss w0rd\\n' | \"$0\" secret set \"$1\"", TARNWELL_BIN, ref}});
  ASSERT_TRUE(set) << set.error().Text();
  auto has = run({"secret", "has", ref});
  EXPECT_EQ(has.exitCode, 0);
  EXPECT_EQ(has.out, "yes\n");
  auto lookup = process::Run(Context::Background(),
                             {.path = "secret-tool", .args = {"lookup", "target", "tarnwell:" + ref}});
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->out, "p@ss w0rd");  // the trailing newline of the pipe is not part of the secret
  EXPECT_EQ(run({"secret", "delete", ref}).exitCode, 0);
  auto none = run({"secret", "has", ref});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "no\n");
  EXPECT_EQ(run({"secret", "set"}).exitCode, 2);
}
