/*
 * Runs the Firebird connection test against small shell scripts in place of gbak, so no server is
 * needed. standIn writes such a script into a temporary folder, its path goes into the profile,
 * and a failure is read back through FindUserError as title, message and log. Tests that let the
 * script run a backup point XDG_CACHE_HOME at a second temporary folder and search it afterwards
 * for leftover probe files. The last two tests call the log builder and the password masking
 * directly.
 */
#include "firebird/conntest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "firebird/usererror.h"
#include "support/testenv.h"
#include "firebird/internal.h"

using namespace tarnwell;
using namespace tarnwell::firebird;
using namespace std::chrono_literals;
using config::FirebirdProfile;

namespace {

// A stand-in gbak: answers -z with a banner, otherwise runs `body`.
std::string standIn(const testenv::TempDir& dir, const std::string& body) {
  // The name is fixed, so a second call with the same folder overwrites the script that an earlier
  // profile points to.
  auto p = dir.path() / "gbak";
  // The unnamed stream is destroyed at the end of this statement, which closes the file before
  // chmod and before it is run; Linux refuses to execute a file still open for writing. The
  // version answer exits with 1, and the banner must still reach the log.
  std::ofstream(p) << "#!/bin/sh\nif [ \"$1\" = -z ]; then echo 'gbak:gbak version TEST-V3'; exit 1; fi\n"
                   << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p.string();
}

FirebirdProfile profileWith(const std::string& gbak) {
  FirebirdProfile p;
  p.host = "127.0.0.1";
  p.port = 3050;
  p.database = "/srv/db/demo.fdb";
  p.user = "SYSDBA";
  p.gbak_path = gbak;
  return p;
}

// Searches subfolders too, because the probe is created below the cache root, in Tarnwell/.
bool anyProbeLeft(const std::filesystem::path& tmp) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("tarnwell-probe-")) return true;
  }
  return false;
}

}  // namespace

TEST(TestConnection, RefusesBeforeRunningAnything) {
  testenv::TempDir dir;
  std::string ran = dir.str() + "/ran";
  auto p = profileWith(standIn(dir, "touch " + ran));
  // Spaces alone count as no database. The gbak path and the password are good here, so the
  // refusal can come only from this field.
  p.database = "   ";
  auto st = TestConnection(*SystemClock(), p, "pw");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Base não informada — Preencha o caminho ou alias do arquivo .fdb. — Ex.: "
            "C:\\SYS\\BASE\\VESTRAL.FDB ou "
            "EMPRESA");

  p.database = "x.fdb";
  st = TestConnection(*SystemClock(), p, "");
  ASSERT_FALSE(st);
  ASSERT_NE(FindUserError(st.error()), nullptr);
  EXPECT_EQ(FindUserError(st.error())->Title, "Senha não configurada");
  EXPECT_EQ(
      FindUserError(st.error())->Hint,
      "Edite a conexão, digite a senha e salve — o campo vazio mantém a senha antiga só se ela já existir no "
      "keyring.");

  p.gbak_path = dir.str() + "/missing-gbak";
  st = TestConnection(*SystemClock(), p, "pw");
  ASSERT_FALSE(st);
  EXPECT_EQ(FindUserError(st.error())->Title, "gbak não encontrado");
  // The script creates this file on any call except -z, so its absence shows that none of the
  // three refusals got as far as a backup.
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(TestConnection, StopsAGbakThatDoesNotAnswer) {
  testenv::TempDir dir, tmp;
  testenv::ScopedEnv cache("XDG_CACHE_HOME", tmp.str());
  std::string running = dir.str() + "/running";
  // The echo comes before the touch: by the time the marker file appears, "started" has been
  // written, and the log below can count on it.
  auto p = profileWith(standIn(dir, "echo started; touch " + running + "; sleep 60"));
  // The limit runs by the test's clock: once gbak is under way, the clock is moved past it.
  FakeClock clock(SysTime{});
  auto start = std::chrono::steady_clock::now();
  // Leaving the scope asks this thread to stop and joins it, so an early return from
  // TestConnection cannot leave the loop waiting for a file that never comes. It is declared after
  // clock and running, so it ends before they are destroyed.
  std::jthread mover([&](std::stop_token stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(running)) std::this_thread::sleep_for(10ms);
    clock.Advance(kTestTimeout);
  });
  auto st = TestConnection(clock, p, "pw");
  // Real time is measured apart, since the fake clock says nothing about how long the test took.
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  const UserError* ue = FindUserError(st.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Title, "Tempo esgotado");
  EXPECT_EQ(ue->Message, "O gbak não respondeu em 20s.");
  EXPECT_EQ(ue->Log,
            "=== Log do teste Firebird ===\n"
            "gbak: " +
                p.gbak_path +
                "\n"
                "versão: gbak:gbak version TEST-V3\n"
                "DSN: 127.0.0.1/3050:/srv/db/demo.fdb\n"
                "comando: gbak -b -m -user *** -password *** <dsn> <temp.fbk>\n"
                "timeout: 20s\n"
                "erro: timeout após 20s\n"
                "--- saída ---\n"
                "started");
  EXPECT_LT(took, 10s);  // stopped when the clock passed the limit, not after 20 real seconds or 60
  EXPECT_FALSE(anyProbeLeft(tmp.path()));

  // The real limit, as the user reads it.
  EXPECT_EQ(std::chrono::nanoseconds(kTestTimeout), 20s);
  Error e = timeoutError("log", kTestTimeout);
  EXPECT_EQ(
      e.Text(),
      "Tempo esgotado — O gbak não respondeu em 20s. — Verifique se o Firebird está rodando, se o caminho da "
      "base está correto e se a base não está bloqueada por outro processo.");
  EXPECT_EQ(FindUserError(e)->Log, "log");
}

TEST(TestConnection, PasswordTravelsInTheEnvironmentAndIsMaskedInTheLog) {
  testenv::TempDir dir, tmp;
  testenv::ScopedEnv cache("XDG_CACHE_HOME", tmp.str());
  // The stand-in echoes its arguments and the password it received, then fails like gbak.
  auto p =
      profileWith(standIn(dir,
                          "echo \"args: $*\"; echo \"env: $ISC_PASSWORD and $ISC_PASSWORD\" >&2; "
                          "echo 'gbak: ERROR:Your user name and password are not defined.' >&2; exit 1"));
  // The script writes to both output streams, and text from both is expected in the one log. The
  // title comes from the gbak phrase on the error stream.
  auto st = TestConnection(*SystemClock(), p, "segredo");
  ASSERT_FALSE(st);
  const UserError* ue = FindUserError(st.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Title, "Usuário ou senha inválidos");
  EXPECT_EQ(ue->Log.find("segredo"), std::string::npos) << ue->Log;
  EXPECT_NE(ue->Log.find("env: *** and ***"), std::string::npos) << ue->Log;
  // The user name is visible in the arguments gbak received, although the log's own command line
  // shows it as ***. The search stops at the probe's prefix because the rest of its name is not
  // known here.
  EXPECT_NE(ue->Log.find("args: -b -m -user SYSDBA 127.0.0.1/3050:/srv/db/demo.fdb " + tmp.str() +
                         "/Tarnwell/tarnwell-probe-"),
            std::string::npos)
      << ue->Log;
  EXPECT_NE(ue->Log.find("erro: exit status 1\n"), std::string::npos);
  EXPECT_FALSE(anyProbeLeft(tmp.path()));

  // A stand-in that succeeds: nothing to report, and the probe file is gone.
  auto ok = profileWith(standIn(dir, "touch \"$6\"; exit 0"));
  // gbak's arguments are -b, -m, -user, the user, the DSN and the backup file, so $6 in the script
  // is the probe file.
  EXPECT_TRUE(TestConnection(*SystemClock(), ok, "segredo"));
  EXPECT_FALSE(anyProbeLeft(tmp.path()));
}

TEST(TestConnection, BuildTestLogLines) {
  Error err("exit status 1");
  EXPECT_EQ(
      buildTestLog("/usr/bin/gbak", "h/1:d", "", "out", &err),
      "=== Log do teste Firebird ===\ngbak: /usr/bin/gbak\nDSN: h/1:d\n"
      "comando: gbak -b -m -user *** -password *** <dsn> <temp.fbk>\ntimeout: 20s\nerro: exit status 1\n"
      "--- saída ---\nout\n");
  // A version adds its own line, and without an error the "erro:" line is left out.
  EXPECT_EQ(buildTestLog("g", "d", "v1", "  out\n\n", nullptr),
            "=== Log do teste Firebird ===\ngbak: g\nversão: v1\nDSN: d\n"
            "comando: gbak -b -m -user *** -password *** <dsn> <temp.fbk>\ntimeout: 20s\n--- saída ---\nout");
  EXPECT_EQ(buildTestLog("g", "d", "", "", nullptr),
            "=== Log do teste Firebird ===\ngbak: g\nDSN: d\n"
            "comando: gbak -b -m -user *** -password *** <dsn> <temp.fbk>\ntimeout: 20s\n--- saída ---\n");
}

TEST(TestConnection, RedactPassword) {
  struct Case {
    std::string text, password, want;
  };
  // Matches do not overlap: "aaaa" with "aa" holds two, giving six asterisks. The search must go
  // on after the inserted mask, or the password "*" would match its own replacement forever. An
  // empty password leaves the text as it is.
  const Case cases[] = {
      {"pw and pw", "pw", "*** and ***"}, {"none here", "pw", "none here"}, {"keep", "", "keep"},
      {"******", "***", "******"},        {"a**b", "*", "a******b"},        {"aaaa", "aa", "******"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactPassword(c.text, c.password), c.want) << c.text;
}
