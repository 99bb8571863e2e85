/*
 * Checks the steps that turn a connection profile into a gbak run, without a server: the
 * connection string, the program to start, the password and the argument list. The password comes
 * from the secret store and goes to gbak through the environment, apart from the arguments. Two
 * pieces of shared state are replaced on the way: PATH, for the program search, and the secrets
 * backend, which both password tests install before they read. Programs are small scripts in a
 * temporary folder, so the search can be tested without Firebird.
 */
#include "firebird/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "firebird/gbak_command.h"
#include "firebird/usererror.h"
#include "secrets/secrets.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::firebird;
using config::FirebirdProfile;

namespace {

// Creates the parent folders first, since opening an output file does not create them, and then
// sets the execute bit that a program search looks for on Linux.
void makeExecutable(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before its mode changes.
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(DSN, BuildsHostPortAndTrimmedDatabase) {
  struct Case {
    std::string host;
    int64_t port;
    std::string database, want;
  };
  // Port 0 becomes 3050 and an empty host becomes localhost. The database loses its outer blanks,
  // but the host is taken as it stands: " srv" keeps its space.
  const Case cases[] = {
      {"", 0, "C:\\dados\\empresa.fdb ", "localhost/3050:C:\\dados\\empresa.fdb"},
      {" srv", 3051, "EMPRESA", " srv/3051:EMPRESA"},
      {"10.0.0.5", 0, "\t/var/db/x.fdb\n", "10.0.0.5/3050:/var/db/x.fdb"},
  };
  for (const auto& c : cases) {
    FirebirdProfile p;
    p.host = c.host;
    p.port = c.port;
    p.database = c.database;
    // User and role are filled in to show that they stay out of the connection string; they travel
    // as separate gbak arguments.
    p.user = "SYSDBA";
    p.role = "R";
    EXPECT_EQ(DSN(p), c.want);
  }
}

// The version gbak -z prints, as each release and platform writes it.
TEST(GbakVersion, MajorFromWhatGbakPrints) {
  // The major number is read from the "V3.0" or "T6.0" part or from a bare "Firebird 4.0", and an
  // error line after the banner does not disturb it. Text without a version gives 0, which callers
  // must treat as unknown.
  struct Case {
    std::string text;
    int major;
  } cases[] = {
      {"gbak:gbak version LI-V3.0.11.33637 Firebird 3.0", 3},
      {"gbak:gbak version WI-V4.0.2.2816 Firebird 4.0", 4},
      {"gbak:gbak version LI-V5.0.1.1469 Firebird 5.0\ngbak: ERROR:requires both input and output filenames", 5},
      {"gbak version WI-T6.0.0.123 Firebird 6.0 Initial", 6},
      {"gbak version WI-V2.5.9.27139 Firebird 2.5", 2},
      {"Firebird 4.0", 4},
      {"gbak: ERROR:unavailable database", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGbakMajor(c.text), c.major) << c.text;
}

// A restore target names a server only in gbak's own form; anything else is a file of this machine.
TEST(ParseServerPath, ServerFormsAndFilePaths) {
  // Outer blanks are dropped and a host without a port gets 3050. The rejected rows fix the
  // limits: a single letter before the colon is a drive, "db1:" has no path, "db1/:" has no port,
  // 70000 is above 65535, and a host may hold neither a space nor a folder path.
  struct Case {
    std::string in;
    bool server;
    std::string host;
    int64_t port;
    std::string path;
  } cases[] = {
      {"db1/3051:/dados/erp.fdb", true, "db1", 3051, "/dados/erp.fdb"},
      {"  srv.cliente.lan:C:\\Dados\\ERP.FDB ", true, "srv.cliente.lan", 3050, "C:\\Dados\\ERP.FDB"},
      {"127.0.0.1/3050:/var/lib/firebird/x.fdb", true, "127.0.0.1", 3050, "/var/lib/firebird/x.fdb"},
      {"/var/lib/firebird/x.fdb", false, "", 0, ""},
      {"C:\\Dados\\x.fdb", false, "", 0, ""},  // a drive letter, not a host
      {"db1:", false, "", 0, ""},
      {"db1/:/x.fdb", false, "", 0, ""},
      {"db1/70000:/x.fdb", false, "", 0, ""},
      {"db 1:/x.fdb", false, "", 0, ""},
      {"../db1:/x.fdb", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto sp = ParseServerPath(c.in);
    ASSERT_EQ(sp.has_value(), c.server) << c.in;
    // File paths have no server parts to compare. The check above has already stopped the test if
    // this result was not the expected one, so the lines below can use sp.
    if (!sp) continue;
    EXPECT_EQ(sp->host, c.host) << c.in;
    EXPECT_EQ(sp->port, c.port) << c.in;
    EXPECT_EQ(sp->path, c.path) << c.in;
  }
  // An empty host and port 0 stand for localhost and 3050 here as well, and host names compare
  // without regard to case. A different port is a different server, even on the same host.
  FirebirdProfile local{.host = "", .port = 0};
  EXPECT_TRUE(SameServer(local, *ParseServerPath("LOCALHOST:/x.fdb")));
  EXPECT_FALSE(SameServer(local, *ParseServerPath("localhost/3051:/x.fdb")));
  EXPECT_FALSE(SameServer(FirebirdProfile{.host = "db1"}, *ParseServerPath("db2:/x.fdb")));
}

TEST(ResolveGbak, ConfiguredPathThenSearchPathThenFixedList) {
  testenv::TempDir dir;
  auto bin = dir.path() / "bin";
  auto fb5 = dir.path() / "fb5/gbak.exe";
  auto fb4 = dir.path() / "fb4/gbak.exe";
  auto fb3x86 = dir.path() / "fb3x86/gbak.exe";
  // The list is passed in so that a Firebird installed on this machine cannot change the result.
  std::vector<std::string> fixed{fb5.string(), fb4.string(), fb3x86.string()};
  // PATH holds just this folder, which does not exist yet, so the first lookup must fail whatever
  // is installed.
  testenv::ScopedEnv path("PATH", bin.string());
  FirebirdProfile p;

  auto none = resolveGbakWith(p, fixed);
  ASSERT_FALSE(none);
  const UserError* ue = FindUserError(none.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Title, "gbak não encontrado");
  EXPECT_EQ(ue->Message, "O utilitário de backup do Firebird não está no PATH.");
  EXPECT_EQ(ue->Hint, "Instale o Firebird Client ou informe o caminho do gbak na conexão.");

  // Programs appear from the lowest priority to the highest and the earlier ones stay in place, so
  // each new answer proves that the newcomer is preferred and not merely the one present. In PATH,
  // plain gbak goes before gbak.exe.
  makeExecutable(fb3x86);
  EXPECT_EQ(resolveGbakWith(p, fixed).value(), fb3x86.string());  // last resort
  makeExecutable(fb4);
  EXPECT_EQ(resolveGbakWith(p, fixed).value(), fb4.string());
  makeExecutable(fb5);
  EXPECT_EQ(resolveGbakWith(p, fixed).value(), fb5.string());
  makeExecutable(bin / "gbak.exe");
  EXPECT_EQ(resolveGbakWith(p, fixed).value(), (bin / "gbak.exe").string());
  makeExecutable(bin / "gbak");
  EXPECT_EQ(resolveGbakWith(p, fixed).value(), (bin / "gbak").string());

  // A configured path wins; a folder passes (running it fails later); a missing one fails at once.
  p.gbak_path = (dir.path() / "fb4").string();
  EXPECT_EQ(resolveGbakWith(p, fixed).value(), p.gbak_path);
  // A bad configured path is an error even though PATH and the fixed list now hold working
  // programs: falling back would hide the user's mistake.
  p.gbak_path = (dir.path() / "nope/gbak").string();
  auto bad = resolveGbakWith(p, fixed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "gbak não encontrado — Caminho configurado inválido: " + p.gbak_path +
                                    " — Informe o caminho completo do gbak.exe ou deixe em branco para "
                                    "detecção automática.");
}

TEST(ResolveGbak, DefaultListKeepsWindowsOrderThenLinuxFolders) {
  const auto& d = defaultGbakPaths();
  // Asserted before the indexing below, which would read past the end of a shorter list.
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0], "C:\\Program Files\\Firebird\\Firebird_5_0\\gbak.exe");
  EXPECT_EQ(d[3], "C:\\Program Files (x86)\\Firebird\\Firebird_3_0\\gbak.exe");
  EXPECT_EQ(d[4], "/opt/firebird/bin/gbak");
  EXPECT_EQ(d[5], "/usr/lib/firebird/bin/gbak");
}

TEST(Password, ReadsTheStoreOnEveryCall) {
  auto mem = std::make_shared<secrets::MemoryBackend>();
  secrets::UseBackend(mem);
  FirebirdProfile p;
  p.id = "prod";

  // The profile has no password reference yet, which is reported as a password still to be saved.
  auto empty = Password(p);
  ASSERT_FALSE(empty);
  ASSERT_NE(FindUserError(empty.error()), nullptr);
  EXPECT_EQ(FindUserError(empty.error())->Message, "Salve a senha da conexão antes de testar.");

  // Now the reference is set but the store has no entry for it. The title and hint differ from the
  // case above, and the store's own error text is kept in the log.
  p.password_ref = secrets::FirebirdPasswordRef("prod");
  auto missing = Password(p);
  ASSERT_FALSE(missing);
  const UserError* ue = FindUserError(missing.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Title, "Senha não configurada");
  EXPECT_EQ(ue->Message, "Não há senha salva no cofre do sistema para esta conexão.");
  EXPECT_EQ(ue->Hint, "Edite a conexão e informe a senha novamente.");
  EXPECT_NE(ue->Log.find("secret not found in keyring"), std::string::npos);
  EXPECT_EQ(ue->Log, ue->Raw);

  // The same entry is written twice with different values; the second read would return the old
  // password if the first had been cached.
  ASSERT_TRUE(secrets::Set(p.password_ref, "s3nha"));
  EXPECT_EQ(Password(p).value(), "s3nha");
  ASSERT_TRUE(secrets::Set(p.password_ref, "outra"));
  EXPECT_EQ(Password(p).value(), "outra");
}

// A store that cannot be read is told apart from a password that is not there.
TEST(Password, UnreadableStoreIsNotAMissingPassword) {
  // Each operation fails with the same text, so "bus down" in the message and log below can only
  // come from the store.
  struct Down : secrets::Backend {
    Status Write(const std::string&, const std::string&, const std::string&) override {
      return Fail(Error("bus down"));
    }
    Result<std::string> Read(const std::string&) override { return Fail(Error("bus down")); }
    Status Remove(const std::string&) override { return Fail(Error("bus down")); }
  };
  secrets::UseBackend(std::make_shared<Down>());
  FirebirdProfile p;
  p.password_ref = secrets::FirebirdPasswordRef("prod");
  auto r = Password(p);
  // The failing store is taken out before the first ASSERT, which leaves the test at once when it
  // fails and would otherwise keep the store in place for later tests.
  secrets::UseBackend(nullptr);
  ASSERT_FALSE(r);
  const UserError* ue = FindUserError(r.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Title, "Cofre de senhas indisponível");
  EXPECT_TRUE(ue->Message.starts_with("Não foi possível ler a senha da conexão no cofre do sistema: "))
      << ue->Message;
  EXPECT_NE(ue->Message.find("bus down"), std::string::npos) << ue->Message;
  EXPECT_NE(ue->Log.find("bus down"), std::string::npos);
}

TEST(GbakCommand, ArgumentsCarryNoPassword) {
  FirebirdProfile p;
  p.host = "db";
  p.port = 3050;
  p.database = "/data/x.fdb";
  p.user = "SYSDBA";
  using V = std::vector<std::string>;

  config::GbakOptions o{.verbose = true, .garbage = false, .ignore = false, .transportable = true};
  // The order is fixed: mode, option switches, credentials, source, target. The vectors are
  // compared whole, so a moved argument fails as well as a missing one.
  EXPECT_EQ(BackupArgs(p, o, "/out/x.fbk"),
            (V{"-b", "-v", "-t", "-user", "SYSDBA", "db/3050:/data/x.fdb", "/out/x.fbk"}));
  config::GbakOptions all{.verbose = true, .garbage = true, .ignore = true, .transportable = true};
  p.role = "RDB$ADMIN";
  EXPECT_EQ(BackupArgs(p, all, "o.fbk"), (V{"-b", "-v", "-g", "-ig", "-t", "-user", "SYSDBA", "-role",
                                            "RDB$ADMIN", "db/3050:/data/x.fdb", "o.fbk"}));
  // Parallel workers only for a gbak that knows the switch.
  EXPECT_EQ(BackupArgs(p, o, "x.fbk", 3, 8), (V{"-b", "-v", "-t", "-user", "SYSDBA", "-role", "RDB$ADMIN",
                                                "db/3050:/data/x.fdb", "x.fbk"}));
  // With version 5 the caller's 8 workers appear as "-par 8"; the same call with version 3 above
  // leaves the switch out.
  EXPECT_EQ(BackupArgs(p, o, "x.fbk", 5, 8), (V{"-b", "-v", "-t", "-par", "8", "-user", "SYSDBA", "-role",
                                                "RDB$ADMIN", "db/3050:/data/x.fdb", "x.fbk"}));
  // The job's own worker count wins over the caller's (one per core).
  config::GbakOptions two = o;
  two.parallel = 2;
  EXPECT_EQ(BackupArgs(p, two, "x.fbk", 4, 8), (V{"-b", "-v", "-t", "-par", "2", "-user", "SYSDBA", "-role",
                                                  "RDB$ADMIN", "db/3050:/data/x.fdb", "x.fbk"}));
  // Through the service manager: the server's address names its service, the database stays its own path.
  EXPECT_EQ(ServiceBackupArgs(p, o, "/srv/x.fbk", 5, 8),
            (V{"-b", "-v", "-t", "-par", "8", "-se", "db/3050:service_mgr", "-user", "SYSDBA", "-role",
               "RDB$ADMIN", "/data/x.fdb", "/srv/x.fbk"}));
  // Host, port and role are left out: the service name falls back to localhost/3050, no -role is
  // passed and the alias loses its blanks.
  FirebirdProfile dflt{.database = " alias ", .user = "SYSDBA"};
  EXPECT_EQ(ServiceBackupArgs(dflt, {}, "f.fbk"),
            (V{"-b", "-se", "localhost/3050:service_mgr", "-user", "SYSDBA", "alias", "f.fbk"}));
  // -m limits the backup to metadata, so a connection test copies no table rows, however large the
  // database is.
  EXPECT_EQ(TestArgs(p, "/tmp/p.fbk"),
            (V{"-b", "-m", "-user", "SYSDBA", "-role", "RDB$ADMIN", "db/3050:/data/x.fdb", "/tmp/p.fbk"}));
  // The target goes through unchanged, with no host put in front, and the role is absent although
  // the profile has one.
  EXPECT_EQ(RestoreArgs(p, "a.fbk", "b.fdb"), (V{"-c", "-v", "-user", "SYSDBA", "a.fbk", "b.fdb"}));

  // Firebird's client library reads ISC_PASSWORD, which keeps the password off the command line,
  // where other users of the machine could see it.
  auto cmd = GbakCommand("/usr/bin/gbak", TestArgs(p, "t.fbk"), "pw");
  EXPECT_TRUE(cmd.hidden);
  EXPECT_EQ(cmd.env.at("ISC_PASSWORD"), "pw");
  for (const auto& a : cmd.args) EXPECT_NE(a, "-password");
  // Set even when empty, so our own ISC_PASSWORD never reaches gbak.
  EXPECT_EQ(GbakCommand("g", {}, "").env.at("ISC_PASSWORD"), "");
}
