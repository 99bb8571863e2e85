// Against the real Firebird server and gbak started by scripts/test-services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "firebird/conntest.h"
#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "firebird/usererror.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::firebird;
using testenv::Env;

namespace {

// Leaves gbak_path unset, so the installed program is looked up unless a test fills it in. The
// password is not part of the profile and is passed to TestConnection separately.
config::FirebirdProfile demoProfile() {
  config::FirebirdProfile p;
  p.id = "demo";
  p.host = Env("TARNWELL_TEST_FB_HOST");
  // stoll throws on text that is not a number, so REQUIRE_FIREBIRD comes first in each test that
  // uses this profile.
  p.port = std::stoll(Env("TARNWELL_TEST_FB_PORT"));
  p.database = Env("TARNWELL_TEST_FB_DATABASE");
  p.user = Env("TARNWELL_TEST_FB_USER");
  return p;
}

#define REQUIRE_FIREBIRD() TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE")

// A free port on loopback: bound and released, so nothing listens there.
int unusedPort() {
  // Each candidate is looked up in the kernel's table of IPv4 TCP sockets, where ports are four
  // upper-case hex digits between a colon and a space: 3099 is searched as ":0C1B ". That is six
  // characters and a terminator, which fits in hex. A port found on either end of a connection is
  // passed over.
  for (int port = 3099; port > 3060; --port) {
    std::ifstream tcp("/proc/net/tcp");
    std::stringstream all;
    all << tcp.rdbuf();
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    if (all.str().find(hex) == std::string::npos) return port;
  }
  // Reached when all ports from 3099 down to 3061 appear in the table.
  return 1;
}

}  // namespace

TEST(ServerConnectionTest, SucceedsWithThePasswordInTheEnvironmentOnly) {
  REQUIRE_FIREBIRD();
  testenv::TempDir dir;
  // A wrapper that records what gbak received, then runs the real one.
  auto wrapper = dir.path() / "gbak";
  // One argument per line lets the checks below match neighbours exactly. The file is appended to,
  // since gbak may be started more than once. exec finds the real gbak through PATH and replaces
  // the shell, so environment, output and exit status pass through unchanged.
  std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" << dir.str() << "/args\nexec gbak \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  auto p = demoProfile();
  p.gbak_path = wrapper.string();
  std::string pw = Env("TARNWELL_TEST_FB_PASSWORD");

  auto st = TestConnection(*SystemClock(), p, pw);
  ASSERT_TRUE(st) << st.error().Text() << "\n"
                  << (FindUserError(st.error()) ? FindUserError(st.error())->Log : "");
  std::ifstream args(dir.str() + "/args");
  std::string all((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("-m\n-user\nSYSDBA\n"), std::string::npos) << all;
  // The password must be absent from everything recorded, the version query included.
  EXPECT_EQ(all.find(pw), std::string::npos) << all;
  EXPECT_EQ(all.find("-password"), std::string::npos) << all;
}

TEST(ServerConnectionTest, DiagnosesRealGbakFailures) {
  REQUIRE_FIREBIRD();
  testenv::TempDir dir;
  std::string pw = Env("TARNWELL_TEST_FB_PASSWORD");
  struct Case {
    const char* name;
    // Takes both the profile and the password by reference, so a case can spoil either one.
    std::function<void(config::FirebirdProfile&, std::string&)> change;
    std::string title;
    std::string phrase;  // what real gbak printed, as found in the log
  };
  const Case cases[] = {
      {"wrong password", [](auto&, auto& password) { password = "not-the-password"; },
       "Usuário ou senha inválidos", "Your user name and password are not defined"},
      {"nothing listens", [](auto& p, auto&) { p.port = unusedPort(); }, "Não foi possível conectar",
       "Unable to complete network request"},
      // Beside the demo database, in a folder the server may read, so the file is missing, not forbidden.
      {"missing database",
       [](auto& p, auto&) { p.database = std::filesystem::path(p.database).parent_path() / "nope.fdb"; },
       "Arquivo da base não encontrado", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one case's change from reaching the next.
    auto p = demoProfile();
    std::string password = pw;
    c.change(p, password);
    auto st = TestConnection(*SystemClock(), p, password);
    ASSERT_FALSE(st);
    const UserError* ue = FindUserError(st.error());
    ASSERT_NE(ue, nullptr) << st.error().Text();
    EXPECT_EQ(ue->Title, c.title) << ue->Log;
    EXPECT_NE(ue->Log.find(c.phrase), std::string::npos) << ue->Log;
    EXPECT_NE(ue->Log.find("versão: gbak:gbak version"), std::string::npos) << ue->Log;
    EXPECT_NE(ue->Log.find("erro: exit status 1"), std::string::npos) << ue->Log;
    if (std::string(c.name) == "missing database") {
      // p already holds the changed path here, so the message must name the file that was asked
      // for, not the demo database.
      EXPECT_EQ(ue->Message, "O Firebird não encontrou: " + p.database);
    }
  }
}

// The installed gbak says its version when asked; a gbak 5 (a stand-in printing what one prints) too.
TEST(ServerGbakVersion, AskedOncePerProgram) {
  REQUIRE_FIREBIRD();
  auto gbak = ResolveGbak(demoProfile());
  ASSERT_TRUE(gbak) << gbak.error().Text();
  const Context bg = Context::Background();
  EXPECT_EQ(GbakMajor(bg, *gbak), 3);  // Debian 12 ships Firebird 3
  testenv::TempDir dir;
  auto five = dir.path() / "gbak";
  // The script adds a line to "asked" at each start, which makes its runs countable. It exits with
  // 1 after the banner, so the version has to be read from the output whatever the status.
  std::ofstream(five) << "#!/bin/sh\necho x >>" << dir.str() << "/asked\n"
                      << "echo 'gbak:gbak version LI-V5.0.1.1469 Firebird 5.0'\nexit 1\n";
  ::chmod(five.c_str(), 0755);
  EXPECT_EQ(GbakMajor(bg, five.string()), 5);
  EXPECT_EQ(GbakMajor(bg, five.string()), 5);
  std::ifstream asked(dir.str() + "/asked");
  std::string all((std::istreambuf_iterator<char>(asked)), std::istreambuf_iterator<char>());
  // A single line after two questions: the second answer was remembered. It is kept per program,
  // since the installed gbak asked earlier gave 3 and this one gives 5.
  EXPECT_EQ(all, "x\n");
}
