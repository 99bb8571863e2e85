// A server without a desktop: secrets moved out of the Secret Service, and `tarnwell agent` run as the
// service's own user with only the systemd-creds store, picking up a changed configuration.
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "faults/program.h"
#include "secrets/stores.h"

using namespace tarnwell;
using namespace std::chrono_literals;
using testenv::Env;
namespace fs = std::filesystem;

namespace {

class Server : public testenv::ProgramTest {};

// LeakSanitizer stops the process's threads through ptrace at exit, which the unit's system-call filter
// refuses: the confined agent of a sanitizer build is checked for everything but leaks.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";
#else
constexpr const char* kNoLeakCheck = "TARNWELL_NO_LEAK_CHECK=";
#endif

bool runAs(const std::vector<std::string>& args) {
  process::Output out;
  auto r = process::Run(Context::Background().WithTimeout(1min), {.path = args[0], .args = {args.begin() + 1, args.end()}}, &out);
  EXPECT_TRUE(r) << fmt::format("{}", fmt::join(args, " ")) << ": " << out.err << out.out;
  return bool(r);
}

std::string readAll(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Every secret the configuration names goes to the chosen store, is gone from the Secret Service, and the
// configuration names the store; the program then finds the secrets there.
TEST_F(Server, MigrateMovesEverySecretTheConfigurationNames) {
  auto doc = document();
  doc->backup_jobs[0].archive_password_ref = "job/daily-" + fbID + "/archive_password";
  doc->cloud_profiles.push_back({.id = "s3", .name = "S3", .provider = "aws", .bucket = "b",
                                 .access_key_ref = "cloud/s3-" + fbID + "/access_key",
                                 .secret_ref = "cloud/s3-" + fbID + "/secret_key"});
  // A connection whose password was never saved.
  doc->firebird_profiles.push_back({.id = "sem-senha", .name = "Sem senha", .password_ref = "fb/sem-senha-" + fbID + "/password"});
  writeConfig(*doc);
  storeFirebirdPassword();
  secrets::UseBackend(secrets::NewSecretServiceBackend());
  const std::vector<std::pair<std::string, std::string>> refs{
      {"fb/" + fbID + "/password", Env("TARNWELL_TEST_FB_PASSWORD")},
      {"cloud/s3-" + fbID + "/access_key", "AKIA-migra"},
      {"cloud/s3-" + fbID + "/secret_key", "segredo/+migra"},
      {"job/daily-" + fbID + "/archive_password", "zip-migra"}};
  for (size_t i = 1; i < refs.size(); i++) ASSERT_TRUE(secrets::Set(refs[i].first, refs[i].second));

  auto out = program({"secret", "migrate", "--to", "file"});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  for (const auto& [ref, value] : refs) {
    EXPECT_NE(out.out.find(ref + ": movido para file"), std::string::npos) << out.out;
    auto gone = secrets::Get(ref);
    EXPECT_FALSE(gone) << ref << " is still in the Secret Service";
  }
  // A password never saved is said, not failed.
  EXPECT_NE(out.out.find("fb/sem-senha-" + fbID + "/password: não está no cofre atual"), std::string::npos) << out.out;
  EXPECT_NE(readAll(data + "/config.yaml").find("secret_store: file"), std::string::npos);
  const std::string file = data + "/secret-file/secrets.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& [ref, value] : refs) EXPECT_EQ(program({"secret", "has", ref}).out, "yes\n") << ref;
  // The store is taken from the configuration, not the Secret Service: a run finds its password.
  auto run = program({"run", "daily"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.str() + "/no-bus"}});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  secrets::UseBackend(nullptr);
}

// The agent as the service runs it: its own system user, no D-Bus session, the database password only in
// the systemd-creds store (decrypted for it the way the service manager does, into $CREDENTIALS_DIRECTORY).
// It makes its scheduled backups, and a job added to config.yaml meanwhile runs without a restart.
TEST_F(Server, AgentAsTheServiceUserWithSystemdCreds) {
  if (::geteuid() != 0 || !secrets::SystemdCredsUsable()) GTEST_SKIP() << "needs root and systemd-creds";
  if (!::getpwnam("tarnwell")) {
    ASSERT_TRUE(runAs({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                       "--shell", "/usr/sbin/nologin", "tarnwell"}));
  }
  // As the package does: backups through the server's service manager share a folder with its group.
  const bool firebirdGroup = ::getgrnam("firebird") != nullptr;
  if (firebirdGroup) ASSERT_TRUE(runAs({"usermod", "--append", "--groups", "firebird", "tarnwell"}));
  const passwd* pw = ::getpwnam("tarnwell");
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  // The service's folders: its data, cache, destination, and the credentials the service manager makes.
  const std::string root = "/tmp/tarnwell-agent-" + std::to_string(::getpid());
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};
  const std::string home = root + "/var", dataDir = home + "/lib", cache = home + "/cache",
                    backups = home + "/backups", creds = root + "/credentials";
  for (const auto& d : {root, home, dataDir, cache, backups, creds}) {
    fs::create_directories(d);
    ASSERT_EQ(::chown(d.c_str(), d == root ? 0 : uid, d == root ? 0 : gid), 0) << d;
    ::chmod(d.c_str(), d == root ? 0755 : 0700);
  }

  auto doc = document();
  doc->app.staging_dir = "";
  doc->app.secret_store = "systemd-creds";
  doc->cloud_profiles[0].base_path = backups;
  doc->backup_jobs[0].schedule = "@every 3s";
  {
    testenv::ScopedEnv at("TARNWELL_DATA_DIR", dataDir);
    ASSERT_TRUE(config::Save(*doc));
  }
  ASSERT_EQ(::chown((dataDir + "/config.yaml").c_str(), uid, gid), 0);

  // The administrator saves the password as root, into the store the unit loads.
  process::Output set;
  auto r = process::Run(Context::Background().WithTimeout(1min),
                        {.path = TARNWELL_BIN, .args = {"secret", "set", "fb/" + fbID + "/password"},
                         .env = {{"TARNWELL_DATA_DIR", dataDir}}, .input = Env("TARNWELL_TEST_FB_PASSWORD")},
                        &set);
  ASSERT_TRUE(r) << set.err;
  const std::string sealed = dataDir + "/secrets/" + secrets::CredentialFile("tarnwell:fb/" + fbID + "/password");
  // The store is root's (the service manager reads it as root): the service's account, whose data folder
  // holds it, may neither change nor replace what root saved there.
  struct stat st {};
  ASSERT_EQ(::stat(sealed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((dataDir + "/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readAll(sealed).find(Env("TARNWELL_TEST_FB_PASSWORD")), std::string::npos);

  // What LoadCredentialEncrypted=tarnwell:DIR gives the service: each file decrypted under its id.
  for (const auto& e : fs::directory_iterator(dataDir + "/secrets")) {
    const std::string id = std::string(secrets::kCredentialPrefix) + "_" + e.path().filename().string();
    const std::string plain = creds + "/" + id;
    ASSERT_TRUE(runAs({"systemd-creds", "decrypt", "--name=" + id, e.path().string(), plain}));
    ASSERT_EQ(::chown(plain.c_str(), uid, gid), 0);
    ::chmod(plain.c_str(), 0400);
  }

  // The agent, as the service user, with nothing of a desktop session in its environment, and as the unit
  // confines it: no new privileges, no capability, and its system calls, address families, namespaces
  // and memory as the unit's filters allow (when libseccomp's Python module is there to load them).
  std::vector<std::string> args{"--reuid=tarnwell", "--regid=tarnwell",    "--init-groups",
                                "--no-new-privs",   "--bounding-set=-all", "--inh-caps=-all"};
  const std::string unitFile = std::string(TARNWELL_SOURCE_DIR) + "/assets/systemd/tarnwell-agent.service";
  const bool filtered = process::Run(Context::Background().WithTimeout(1min),
                                     {.path = "/usr/bin/python3", .args = {"-c", "import seccomp"}})
                            .has_value();
  if (filtered) {
    args.insert(args.end(), {"/usr/bin/python3",
                             std::string(TARNWELL_SOURCE_DIR) + "/tests/faults/unit_seccomp.py", unitFile});
  }
  // The unit's runtime folder (RuntimeDirectory=tarnwell, 0711) and its private /var/tmp (PrivateTmp=yes):
  // a mount namespace of the agent's own, /var/tmp a bind of a folder of this test (its /tmp stays, the
  // test's folders are there).
  const std::string runtime = root + "/run", privTmp = root + "/private-tmp";
  fs::create_directories(runtime);
  fs::create_directories(privTmp);
  ASSERT_EQ(::chown(runtime.c_str(), uid, gid), 0);
  ::chmod(runtime.c_str(), 0711);
  ::chmod(privTmp.c_str(), 01777);
  args.insert(args.end(),
              {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent",
               "TARNWELL_DATA_DIR=" + dataDir, "XDG_CACHE_HOME=" + cache, "CREDENTIALS_DIRECTORY=" + creds,
               "RUNTIME_DIRECTORY=" + runtime, kNoLeakCheck, TARNWELL_BIN, "--secret-store", "systemd-creds",
               "agent"});
  args.insert(args.begin(), {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                             "mount --bind \"$1\" /var/tmp && shift && exec setpriv \"$@\"",
                             "sh", privTmp});
  process::Command cmd{.path = "unshare", .args = args, .mergeStderr = true};
  Context ctx = Context::Background().WithTimeout(3min);
  auto agent = process::Process::Start(ctx, cmd);
  ASSERT_TRUE(agent) << agent.error().Text();
  std::string log;
  std::mutex logMu;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read((*agent)->Stdout().Native(), buf, sizeof buf)) > 0;) {
      std::lock_guard lock(logMu);
      log.append(buf, size_t(n));
    }
  });
  auto copiesOf = [&](const std::string& job) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(backups)) {
      if (e.is_regular_file() && e.path().filename().string().starts_with(job + "_")) n++;
    }
    return n;
  };
  auto waitFor = [&](auto&& cond, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  EXPECT_TRUE(waitFor([&] { return copiesOf("Diario") >= 1; }, 60s)) << [&] {
    std::lock_guard lock(logMu);
    return log;
  }();

  // A second job saved by another process (the pages of a --headless, say) is scheduled within seconds.
  doc->backup_jobs.push_back(doc->backup_jobs[0]);
  doc->backup_jobs[1].id = "hourly";
  doc->backup_jobs[1].name = "Segundo";
  // Over the network, where the first goes through the server's service manager when it can.
  doc->backup_jobs[1].gbak_options.service_manager = "off";
  // The same interval as the first: both fall due at the same second, and the second waits for the slot.
  {
    testenv::ScopedEnv at("TARNWELL_DATA_DIR", dataDir);
    ASSERT_TRUE(config::Save(*doc));
  }
  ASSERT_EQ(::chown((dataDir + "/config.yaml").c_str(), uid, gid), 0);
  EXPECT_TRUE(waitFor([&] { return copiesOf("Segundo") >= 1; }, 60s)) << [&] {
    std::lock_guard lock(logMu);
    return log;
  }();

  // An administrator runs a job now from a terminal, as root: the agent runs it in its run slot and the
  // terminal follows it to its end.
  auto asRoot = [&](const std::vector<std::string>& args) {
    process::Output out;
    auto r = process::Run(Context::Background().WithTimeout(2min),
                          {.path = TARNWELL_BIN, .args = args, .env = {{"TARNWELL_DATA_DIR", dataDir}}}, &out);
    if (r) return *r;
    return out;
  };
  // Unscheduled now, and a second long, so the terminal sees it under way.
  auto reloads = [&] {
    std::lock_guard lock(logMu);
    size_t n = 0;
    for (size_t at = log.find("configuration reloaded"); at != std::string::npos; at = log.find("configuration reloaded", at + 1)) n++;
    return n;
  };
  const size_t before = reloads();
  for (auto& j : doc->backup_jobs) j.schedule = "";
  doc->backup_jobs[0].pre_actions = {{.id = "espera", .type = "command", .enabled = true, .label = "Espera", .command = "sleep 1"}};
  {
    testenv::ScopedEnv at("TARNWELL_DATA_DIR", dataDir);
    ASSERT_TRUE(config::Save(*doc));
  }
  ASSERT_EQ(::chown((dataDir + "/config.yaml").c_str(), uid, gid), 0);
  ASSERT_TRUE(waitFor([&] { return reloads() > before; }, 20s));
  process::Output viaAgent;
  for (int i = 0; i < 40; i++) {  // the last scheduled run may hold the slot for a moment
    viaAgent = asRoot({"run", "daily"});
    if (viaAgent.err.find("já existe um backup em andamento") == std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(viaAgent.exitCode, 0) << viaAgent.err << viaAgent.out;
  EXPECT_NE(viaAgent.err.find("pelo agente que agenda esta pasta de dados"), std::string::npos) << viaAgent.err;
  EXPECT_NE(viaAgent.out.find("% "), std::string::npos) << "no progress line: " << viaAgent.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(viaAgent.out, m, std::regex("run (\\S+) success ")) ) << viaAgent.out;
  const std::string runID = m[1];
  auto verified = asRoot({"verify", runID});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.out, "Verificação OK\n");
  EXPECT_NE(verified.err.find("pelo agente"), std::string::npos) << verified.err;
  // Ctrl-C at the terminal cancels the run in the agent, which records it as cancelled.
  {
    process::Command c{.path = TARNWELL_BIN, .args = {"run", "daily"}, .env = {{"TARNWELL_DATA_DIR", dataDir}},
                       .mergeStderr = true};
    auto term = process::Process::Start(Context::Background().WithTimeout(2min), c);
    ASSERT_TRUE(term) << term.error().Text();
    std::string said;
    char buf[4096];
    for (ssize_t n; said.find("% ") == std::string::npos && (n = ::read((*term)->Stdout().Native(), buf, sizeof buf)) > 0;) {
      said.append(buf, size_t(n));
    }
    ::kill((*term)->Pid(), SIGINT);
    for (ssize_t n; (n = ::read((*term)->Stdout().Native(), buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    (void)(*term)->Wait();
    EXPECT_EQ((*term)->ExitCode(), 1) << said;
    EXPECT_NE(said.find(" cancelled "), std::string::npos) << said;
    EXPECT_NE(said.find("cancelado pelo usuário"), std::string::npos) << said;
  }
  auto unknown = asRoot({"run", "nao-existe"});
  EXPECT_EQ(unknown.exitCode, 2) << unknown.err;
  EXPECT_NE(unknown.err.find("não encontrado"), std::string::npos) << unknown.err;

  ::kill((*agent)->Pid(), SIGTERM);
  auto waited = (*agent)->Wait();
  reader.join();
  EXPECT_TRUE(waited) << log;
  EXPECT_EQ((*agent)->ExitCode(), 0) << log;
  EXPECT_NE(log.find("configuration reloaded"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cofre de senhas"), std::string::npos) << log;
  EXPECT_NE(log.find("control request op=run id=daily"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dataDir + "/control.sock")) << "the channel outlived the agent";

  // With no agent, root works here as the folder's owner, with the secrets root decrypts, and nothing
  // it leaves in the folder is root's (checked below with what the agent wrote).
  auto here = asRoot({"run", "daily"});
  EXPECT_EQ(here.exitCode, 0) << here.err << here.out;
  EXPECT_NE(here.err.find("nenhum agente em execução nesta pasta de dados: executando aqui como tarnwell"),
            std::string::npos)
      << here.err;
  auto listed = asRoot({"history", "daily", "--limit", "50"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(runID), std::string::npos) << listed.out;
  // Everything the agent wrote is its user's; the secrets root saved stay root's.
  for (auto it = fs::recursive_directory_iterator(dataDir); it != fs::recursive_directory_iterator(); ++it) {
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    const bool store = it->path() == dataDir + "/secrets";
    EXPECT_EQ(st.st_uid, store ? 0 : uid) << it->path();
    if (store) it.disable_recursion_pending();
  }
  // Both ways gbak reaches the database worked under that confinement.
  std::string logs;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dataDir + "/runs.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT log FROM runs WHERE status = 'success'", -1, &q, nullptr),
            SQLITE_OK);
  while (sqlite3_step(q) == SQLITE_ROW) logs += reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_NE(logs.find("caminho: rede (TCP)"), std::string::npos) << logs;
  // Through the runtime folder, the one folder the server and the confined agent both see.
  if (firebirdGroup) {
    EXPECT_NE(logs.find("caminho: servidor (service manager) (o servidor grava o .fbk por " + runtime + "/tarnwell-" +
                        std::to_string(uid) + "-firebird)"),
              std::string::npos)
        << logs;
  }
  if (!filtered)
    std::cout << "no libseccomp for Python: the agent ran without the unit's system-call filter\n";
}

// The unit the package installs passes systemd's own check.
TEST(ServiceUnit, SystemdAnalyzeVerify) {
  if (!process::LookPath("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  testenv::TempDir dir;
  std::string unit = readAll(std::string(TARNWELL_SOURCE_DIR) + "/assets/systemd/tarnwell-agent.service");
  ASSERT_NE(unit.find("ExecStart=/usr/bin/tarnwell --secret-store systemd-creds agent"), std::string::npos);
  // Checked against the program just built, which is where the unit's ExecStart must find one.
  unit = std::regex_replace(unit, std::regex("ExecStart=/usr/bin/tarnwell"), std::string("ExecStart=") + TARNWELL_BIN);
  const std::string path = dir.str() + "/tarnwell-agent.service";
  std::ofstream(path) << unit;
  // Documentation= names the manual page the package installs: looked up in the source's copy, and left
  // unchecked until there is one.
  process::Command verify{.path = "systemd-analyze", .args = {"verify", path}, .mergeStderr = true};
  const fs::path man = fs::path(TARNWELL_SOURCE_DIR) / "docs/tarnwell.1";
  if (fs::exists(man)) {
    fs::create_directories(dir.path() / "man/man1");
    fs::copy_file(man, dir.path() / "man/man1/tarnwell.1");
    verify.env["MANPATH"] = (dir.path() / "man").string();
  } else {
    verify.args.insert(verify.args.begin() + 1, "--man=no");
  }
  process::Output out;
  auto r = process::Run(Context::Background().WithTimeout(1min), verify, &out);
  ASSERT_TRUE(r) << out.out;
  EXPECT_EQ(r->out, "") << "warnings: " << r->out;
}

// The unit's confinement as systemd itself scores it: at most 2.0 ("OK"). What it still allows is what the
// agent needs (its network, netlink for this machine's own addresses, the service user's view of others),
// said in the README's server section.
TEST(ServiceUnit, SystemdAnalyzeSecurityExposure) {
  if (!process::LookPath("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  const std::string unit = std::string(TARNWELL_SOURCE_DIR) + "/assets/systemd/tarnwell-agent.service";
  process::Output out;
  auto r = process::Run(Context::Background().WithTimeout(1min),
                        {.path = "systemd-analyze",
                         .args = {"security", "--offline=yes", "--no-pager", unit},
                         .mergeStderr = true},
                        &out);
  ASSERT_TRUE(r) << out.out;
  std::smatch m;
  const std::regex overall(R"(Overall exposure level for tarnwell-agent\.service: ([0-9]+\.[0-9]))");
  ASSERT_TRUE(std::regex_search(r->out, m, overall)) << r->out;
  EXPECT_LE(std::stod(m[1].str()), 2.0) << r->out;
}
