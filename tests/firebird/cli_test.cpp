// `tarnwell test-connection ID` against the real server, with the password in the real Secret Service.
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/config.h"
#include "process/process.h"
#include "secrets/secrets.h"
#include "support/testenv.h"

using namespace tarnwell;
using testenv::Env;

// Three profiles share one server and differ only in id and password reference, so each result
// comes from the stored password alone: accepted, refused or absent. A fourth run names an id that
// was not saved. Only the accepted one exits 0.
TEST(TestConnectionCommand, PrintsTheDiagnosisAndExitsByOutcome) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
  testenv::TempDir dir;
  testenv::ScopedEnv appdata("APPDATA", dir.str());
  // The keyring is not inside the temporary folder, so the process id keeps these references apart
  // from those of another test process running at the same time.
  std::string pid = std::to_string(::getpid());

  auto file = config::DefaultFile();
  config::FirebirdProfile good;
  good.id = "demo";
  good.name = "Demo";
  good.host = Env("TARNWELL_TEST_FB_HOST");
  good.port = std::stoll(Env("TARNWELL_TEST_FB_PORT"));
  good.database = Env("TARNWELL_TEST_FB_DATABASE");
  good.user = Env("TARNWELL_TEST_FB_USER");
  good.password_ref = "fb/cli-good-" + pid + "/password";
  // Copied only after the connection fields are filled in; a field set on good later would not
  // reach bad or unset.
  config::FirebirdProfile bad = good;
  bad.id = "wrong";
  bad.password_ref = "fb/cli-bad-" + pid + "/password";
  config::FirebirdProfile unset = good;
  unset.id = "unset";
  // No secret is ever stored under this reference, which is what produces the missing-password
  // diagnosis below.
  unset.password_ref = "fb/cli-unset-" + pid + "/password";
  file->firebird_profiles = {good, bad, unset};
  ASSERT_TRUE(config::EnsureDir());
  ASSERT_TRUE(config::Save(*file));
  ASSERT_TRUE(secrets::Set(good.password_ref, Env("TARNWELL_TEST_FB_PASSWORD")));
  ASSERT_TRUE(secrets::Set(bad.password_ref, "not-the-password"));

  // When Run returns an error, o still supplies the exit code and text, so the failing cases can
  // be checked like the successful one.
  auto run = [&](const std::string& id) {
    process::Output o;
    auto r = process::Run(
        Context::Background(),
        {.path = TARNWELL_BIN, .args = {"test-connection", id}, .env = {{"APPDATA", dir.str()}}}, &o);
    return r ? *r : o;
  };

  auto ok = run("demo");
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  EXPECT_TRUE(ok.out.starts_with("Conexão OK\nFirebird respondeu e a autenticação foi aceita.\n")) << ok.out;

  auto wrong = run("wrong");
  EXPECT_EQ(wrong.exitCode, 1);
  // Only the start is compared, because the log that follows carries the server's own text.
  EXPECT_TRUE(
      wrong.out.starts_with("Usuário ou senha inválidos\nNão foi possível autenticar no Firebird.\n"
                            "Confira usuário, senha e plugin de autenticação (Srp256 / Legacy).\n\n"
                            "=== Log do teste Firebird ===\n"))
      << wrong.out;
  EXPECT_NE(wrong.out.find("Your user name and password are not defined"), std::string::npos);
  // The log must not reveal the password that was tried.
  EXPECT_EQ(wrong.out.find("not-the-password"), std::string::npos);

  auto noSecret = run("unset");
  EXPECT_EQ(noSecret.exitCode, 1);
  EXPECT_TRUE(
      noSecret.out.starts_with("Senha não configurada\nNão há senha salva no cofre do sistema para esta "
                               "conexão.\n"))
      << noSecret.out;

  auto missing = run("nope");
  EXPECT_EQ(missing.exitCode, 1);
  // An unknown id is reported on stderr, whereas the diagnoses above are read from stdout.
  EXPECT_EQ(missing.err, "conexão \"nope\" não encontrada\n");

  (void)secrets::Delete(good.password_ref);
  (void)secrets::Delete(bad.password_ref);
}
