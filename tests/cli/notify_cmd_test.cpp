// `tarnwell notify test`: every configured channel tried by the real program, one line each.
#include <gtest/gtest.h>

#include <fstream>

#include "process/process.h"
#include "support/testenv.h"
#include "support/recording_server.h"

using namespace tarnwell;
using testenv::Env;

namespace {

// Starts the real program with the given arguments and environment. When Run gives back a result,
// that is returned; when it gives back an error, the Output passed to it by pointer is returned
// instead, so callers can read exitCode, out and err in both cases.
process::Output run(std::vector<std::string> args, std::map<std::string, std::string> env) {
  process::Output o;
  // The deadline keeps a program that hangs from holding up the whole test run.
  auto r = process::Run(Context::Background().WithTimeout(std::chrono::minutes(2)),
                        {.path = TARNWELL_EXE, .args = std::move(args), .env = std::move(env)}, &o);
  return r ? *r : o;
}

// Stores a secret the way a user would: through standard input, never an argument.
void setSecret(const std::string& ref, const std::string& value) {
  // The words after the script fill $0, $1 and so on, so "$0" is the program and "$1" the
  // reference. The value reaches the shell as the SECRET variable and the program through the
  // pipe. printf with '%s\n' prints it unchanged, even if it holds a percent sign or a backslash.
  auto set = process::Run(
      Context::Background(),
      {.path = "/bin/sh",
       .args = {"-c", "printf '%s\\n' \"$SECRET\" | \"$0\" secret set \"$1\"", TARNWELL_EXE, ref},
       .env = {{"SECRET", value}}});
  ASSERT_TRUE(set) << set.error().Text();
}

}  // namespace

TEST(NotifyCommand, TestsEveryChannel) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_SMTP_PLAIN_PORT");
  testenv::TempDir dir;
  std::map<std::string, std::string> env = {{"APPDATA", dir.str()}};
  std::string tag = std::to_string(::getpid());
  // The process id keeps test processes running at the same time from sharing secrets: process
  // 4321 uses notify/cli-4321/smtp and notify/cli-4321/hook.
  std::string pwRef = "notify/cli-" + tag + "/smtp";
  std::string hookRef = "notify/cli-" + tag + "/hook";
  setSecret(pwRef, Env("TARNWELL_TEST_SMTP_PASSWORD"));
  setSecret(hookRef, "segredo-cli");
  testenv::RecordingServer hook;
  // The path written into the webhook's URL picks the outcome: /ok is accepted with 204, /no is
  // refused with 403.
  hook.Answer("POST /ok", 204, "");
  hook.Answer("POST /no", 403, "{}");

  // Replaces the whole configuration; the webhook path and the password reference are what changes
  // between calls. The unnamed stream is destroyed at the end of its statement, which flushes and
  // closes the file before the program is started to read it.
  auto write = [&](const std::string& hookPath, const std::string& password_ref) {
    std::filesystem::create_directories(dir.path() / "Tarnwell");
    std::ofstream(dir.path() / "Tarnwell" / "config.yaml") << "notifications:\n"
                                                              "  smtp:\n"
                                                              "    host: 127.0.0.1\n"
                                                              "    port: "
                                                           << Env("TARNWELL_TEST_SMTP_PLAIN_PORT")
                                                           << "\n"
                                                              "    security: none\n"
                                                              "    user: "
                                                           << Env("TARNWELL_TEST_SMTP_USER")
                                                           << "\n"
                                                              "    password_ref: "
                                                           << password_ref
                                                           << "\n"
                                                              "    from: cli@tarnwell.example\n"
                                                              "    to: [cli-"
                                                           << tag
                                                           << "@example.com]\n"
                                                              "  webhooks:\n"
                                                              "    - url: "
                                                           << hook.URL() << hookPath
                                                           << "\n"
                                                              "      secret_ref: "
                                                           << hookRef << "\n";
  };

  write("/ok", pwRef);
  auto ok = run({"notify", "test"}, env);
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  // The e-mail line names host and port, while the webhook line stops at the host and leaves out
  // the /ok path.
  EXPECT_EQ(ok.out, "ok      e-mail 127.0.0.1:" + Env("TARNWELL_TEST_SMTP_PLAIN_PORT") +
                        "\nok      webhook http://127.0.0.1\n");
  // Fatal if the count differs, because the next line indexes the first request.
  ASSERT_EQ(hook.Requests().size(), 1u);
  EXPECT_NE(hook.Requests()[0].body.find("\"event\":\"test\""), std::string::npos);

  // One channel failing fails the command, and each says why.
  write("/no", pwRef + "-missing");
  // Both channels are broken this time: the password reference was never stored and the hook
  // answers 403. The second line of output shows that the webhook is still tried after the e-mail
  // has failed.
  auto bad = run({"notify", "test"}, env);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "falhou  e-mail 127.0.0.1:" + Env("TARNWELL_TEST_SMTP_PLAIN_PORT") +
                         ": a senha do servidor de e-mail não está guardada\n"
                         "falhou  webhook http://127.0.0.1: o receptor respondeu 403\n");

  // Nothing configured: nothing to test.
  std::ofstream(dir.path() / "Tarnwell" / "config.yaml") << "backup_jobs: []\n";
  auto none = run({"notify", "test"}, env);
  // Having no channel counts as a failure and is told on stderr. A missing subcommand is a usage
  // error and gives 2 instead of 1.
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("nenhum canal de aviso configurado"), std::string::npos);
  EXPECT_EQ(run({"notify"}, env).exitCode, 2);

  // Deletes the two secrets stored above; the "-missing" reference was never set, so it needs no
  // cleanup.
  for (const auto& ref : {pwRef, hookRef}) run({"secret", "delete", ref}, env);
}
