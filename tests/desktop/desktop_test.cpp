// The desktop program as a user meets it, on a private X server and D-Bus session: the window and its
// page, the tray start, closing to the tray, the second launch, quitting during a scheduled backup, and
// the start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "base/strings.h"
#include "support/recording_server.h"
#include "platform/file.h"

// Last: it brings in Xlib, whose macros clash with names in the headers above.
#include "session.h"

namespace tarnwell::desktoptest {
namespace {

namespace fs = std::filesystem;

const std::string kStartToast = "Em execução na bandeja do sistema. Clique no ícone para abrir.";

// No update check reaches out: the channel is off in every configuration written here.
const std::string kQuietConfig =
    "app:\n"
    "    history_keep: 100\n"
    "    check_updates: false\n"
    "firebird_profiles: []\n"
    "cloud_profiles: []\n"
    "backup_jobs: []\n";

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = Xvfb::Start();
    ASSERT_TRUE(x_) << "Xvfb did not start";
    bus_ = DBusSession::Start();
    ASSERT_TRUE(bus_) << "dbus-daemon did not start";
    toasts_ = NotifyRecorder::Start(bus_->Address(), tmp_.path() / "toasts.txt");
    ASSERT_TRUE(toasts_) << "notification recorder did not start";
    for (const char* d : {"home", "appdata/Tarnwell", "runtime", "config", "cache", "data"}) {
      fs::create_directories(tmp_.path() / d);
    }
    ::chmod((tmp_.path() / "runtime").c_str(), 0700);
    WriteConfig(kQuietConfig);
  }

  void WriteConfig(const std::string& yaml) {
    ASSERT_TRUE(platform::WriteFileAtomic((tmp_.path() / "appdata/Tarnwell/config.yaml").string(), yaml, 0600));
  }

  std::map<std::string, std::string> Env() const {
    auto p = [&](const char* d) { return (tmp_.path() / d).string(); };
    return {{"DISPLAY", x_->Name()},
            {"WAYLAND_DISPLAY", ""},
            {"GDK_BACKEND", "x11"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
            {"HOME", p("home")},
            {"APPDATA", p("appdata")},
            {"XDG_RUNTIME_DIR", p("runtime")},
            {"XDG_CONFIG_HOME", p("config")},
            {"XDG_CACHE_HOME", p("cache")},
            {"XDG_DATA_HOME", p("data")},
            {"NO_AT_BRIDGE", "1"},
            {"TARNWELL_DEVTOOLS", ""}};
  }

  std::unique_ptr<process::Process> Launch(std::vector<std::string> args,
                                           std::map<std::string, std::string> extra = {},
                                           std::string bin = TARNWELL_BIN) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    process::Command cmd{.path = std::move(bin), .args = std::move(args), .env = env};
    auto p = process::Process::Start(Context::Background(), cmd);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    // Drain both outputs so the program never blocks on a full pipe; keep them for the checks.
    auto proc = std::move(*p);
    drain(proc->Stdout().Native(), out_);
    drain(proc->Stderr().Native(), err_);
    return proc;
  }

  // Waits for the process to end; its exit code, or -100 when it did not end in time.
  static int WaitExit(process::Process& p, std::chrono::milliseconds within) {
    bool ended = WaitFor([&] { return ::kill(p.Pid(), 0) != 0 || zombie(p.Pid()); }, within);
    if (!ended) return -100;
    (void)p.Wait();
    return p.ExitCode();
  }

  static bool Alive(process::Process& p) { return ::kill(p.Pid(), 0) == 0 && !zombie(p.Pid()); }

  std::string Stderr() {
    std::lock_guard lock(outMu_);
    return err_;
  }
  std::string Stdout() {
    std::lock_guard lock(outMu_);
    return out_;
  }

  testenv::TempDir tmp_;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<DBusSession> bus_;
  std::unique_ptr<NotifyRecorder> toasts_;

 private:
  static bool zombie(pid_t pid) {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  }
  void drain(int fd, std::string& into) {
    readers_.emplace_back([this, fd, &into] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(outMu_);
        into.append(buf, static_cast<size_t>(n));
      }
    });
  }
  std::mutex outMu_;
  std::string out_, err_;
  std::vector<std::jthread> readers_;
};

TEST_F(Desktop, StartedNormallyTheWindowShowsTheHomePage) {
  auto app = Launch({});
  ASSERT_TRUE(app);
  XView xv(x_->Name());
  ASSERT_TRUE(xv.Ok());
  ASSERT_TRUE(WaitFor([&] { return xv.Viewable("Tarnwell") == 1; }, 20s)) << Stderr();
  auto wins = xv.Find("Tarnwell");
  ASSERT_EQ(wins.size(), 1u);
  EXPECT_EQ(wins[0].width, 1280);
  EXPECT_EQ(wins[0].height, 860);

  // The Home page has drawn when the area right of the menu and below the header, plain until the page
  // has heard from the service, shows its cards.
  fs::path shot = fs::path(TARNWELL_BINARY_DIR) / "desktop-home.png";
  long whole = 0, content = 0;
  bool drawn = WaitFor(
      [&] {
        if (!Screenshot(x_->Name(), shot)) return false;
        whole = Colours(shot);
        content = Colours(shot, "1000x780+270+70");
        return content > 64;
      },
      30s, 500ms);
  EXPECT_TRUE(drawn) << "screenshot " << shot << ": " << whole << " colours, " << content
                     << " in the page's content area\n"
                     << Stderr();
  // Without --minimized there is no start toast.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(toasts_->Has("Tarnwell", kStartToast));
  ::kill(app->Pid(), SIGTERM);
  EXPECT_EQ(WaitExit(*app, 20s), 0) << Stderr();
}

TEST_F(Desktop, MinimizedShowsNoWindowAndToastsTheStart) {
  auto start = std::chrono::steady_clock::now();
  auto app = Launch({"--minimized"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(WaitFor([&] { return toasts_->Has("Tarnwell", kStartToast); }, 15s))
      << "toasts: " << Slurp(tmp_.path() / "toasts.txt") << "\n"
      << Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  ASSERT_TRUE(Alive(*app));
  XView xv(x_->Name());
  ASSERT_TRUE(xv.Ok());
  EXPECT_EQ(xv.Viewable("Tarnwell"), 0);
  fs::path shot = tmp_.path() / "minimized.png";
  ASSERT_TRUE(Screenshot(x_->Name(), shot));
  EXPECT_EQ(Colours(shot), 1) << "something is drawn on the screen";
  EXPECT_EQ(toasts_->Lines().size(), 1u) << Slurp(tmp_.path() / "toasts.txt");
  ::kill(app->Pid(), SIGTERM);
  EXPECT_EQ(WaitExit(*app, 20s), 0) << Stderr();
}

TEST_F(Desktop, ClosingHidesAndASecondLaunchBringsTheWindowBack) {
  auto app = Launch({});
  ASSERT_TRUE(app);
  XView xv(x_->Name());
  ASSERT_TRUE(xv.Ok());
  ASSERT_TRUE(WaitFor([&] { return xv.Viewable("Tarnwell") == 1; }, 20s)) << Stderr();

  xv.RequestClose(xv.Find("Tarnwell").at(0).id);
  ASSERT_TRUE(WaitFor([&] { return xv.Viewable("Tarnwell") == 0; }, 10s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(Alive(*app)) << "closing the window ended the program\n" << Stderr();

  // A second launch hands over to the first and ends at once, with no window of its own.
  auto second = Launch({"--autostart"});
  ASSERT_TRUE(second);
  EXPECT_EQ(WaitExit(*second, 15s), 0) << Stderr();
  EXPECT_TRUE(WaitFor([&] { return xv.Viewable("Tarnwell") == 1; }, 10s)) << Stderr();
  EXPECT_EQ(xv.Find("Tarnwell").size(), 1u);
  ASSERT_TRUE(Alive(*app));

  ::kill(app->Pid(), SIGINT);  // Ctrl+C quits like "Encerrar"
  EXPECT_EQ(WaitExit(*app, 20s), 0) << Stderr();
  EXPECT_EQ(xv.Find("Tarnwell").size(), 0u);
}

// The tray as a tray host shows it: title, menu in order, and each entry's action.
TEST_F(Desktop, TheTrayMenuOpensChecksAndQuits) {
  auto app = Launch({"--minimized"});
  ASSERT_TRUE(app);
  TrayProbe tray(bus_->Address(), tmp_.path() / "toasts.txt.tray");
  ASSERT_TRUE(tray.Ok());
  ASSERT_TRUE(WaitFor([&] { return tray.Find(); }, 15s)) << "no tray icon registered\n" << Stderr();
  EXPECT_EQ(tray.Property("Title"), "Tarnwell 1.3.1");
  fs::path icon = tmp_.path() / "runtime/tarnwell-tray.png";
  ASSERT_TRUE(fs::exists(icon));
  process::Command id{.path = "/usr/bin/identify", .args = {"-format", "%m %wx%h %A", icon.string()}};
  auto info = process::Run(Context::Background(), id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(std::regex_match(info->out, std::regex("PNG 32x32 (True|Blend)"))) << info->out;  // with alpha

  std::vector<std::string> labels;
  ASSERT_TRUE(WaitFor([&] { return tray.Menu().size() == 4; }, 5s));
  for (const auto& it : tray.Menu()) labels.push_back(it.type == "separator" ? "---" : it.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Abrir Tarnwell", "Verificar atualizações…", "---", "Encerrar"}));

  XView xv(x_->Name());
  ASSERT_TRUE(xv.Ok());
  ASSERT_EQ(xv.Viewable("Tarnwell"), 0);
  ASSERT_TRUE(tray.Click("Abrir Tarnwell"));
  ASSERT_TRUE(WaitFor([&] { return xv.Viewable("Tarnwell") == 1; }, 10s)) << Stderr();

  // The check answers through a toast; with no channel configured it says so, without any request.
  xv.RequestClose(xv.Find("Tarnwell").at(0).id);
  ASSERT_TRUE(WaitFor([&] { return xv.Viewable("Tarnwell") == 0; }, 10s));
  ASSERT_TRUE(tray.Click("Verificar atualizações…"));
  EXPECT_TRUE(WaitFor([&] { return xv.Viewable("Tarnwell") == 1; }, 10s));
  EXPECT_TRUE(WaitFor(
      [&] { return toasts_->Has("Tarnwell", "Canal de atualização não configurado (UPDATE_BASE_URL)."); },
      10s))
      << Slurp(tmp_.path() / "toasts.txt");

  ASSERT_TRUE(tray.Click("Encerrar"));
  EXPECT_EQ(WaitExit(*app, 20s), 0) << Stderr();
  EXPECT_EQ(xv.Find("Tarnwell").size(), 0u);
}

// The status of the run in the history, or "" before it is there.
std::string runStatus(const fs::path& db) {
  if (!fs::exists(db)) return "";
  process::Command cmd{
      .path = "sqlite3",
      .args = {"-readonly", db.string(), "SELECT status FROM runs ORDER BY started_at LIMIT 1;"}};
  auto r = process::Run(Context::Background(), cmd);
  return r ? TrimSpace(r->out) : "";
}

TEST_F(Desktop, QuittingDuringAScheduledRunEndsAfterTheRunIsRecorded) {
  // With the test Firebird the backup succeeds; without it gbak fails after the pre-action. Either way
  // the run is in the history, and must be final, before the program ends.
  std::string host = testenv::Env("TARNWELL_TEST_FB_HOST");
  bool haveFirebird = !host.empty();
  std::string port = haveFirebird ? testenv::Env("TARNWELL_TEST_FB_PORT") : "1";
  std::string database = haveFirebird ? testenv::Env("TARNWELL_TEST_FB_DATABASE") : "/nowhere/none.fdb";
  std::string password = haveFirebird ? testenv::Env("TARNWELL_TEST_FB_PASSWORD") : "x";
  if (!haveFirebird) host = "127.0.0.1";

  // The password goes to a real Secret Service on the test's own bus.
  fs::path keyring = tmp_.path() / "keyring";
  fs::create_directories(keyring / "data");
  // gnome-keyring reads the unlock password from standard input and then leaves a daemon on the bus,
  // which ends with the bus; its outputs go to a file so nothing waits on them.
  process::Command unlock{
      .path = "/bin/sh",
      .args = {"-c",
               "printf %s test-pass | gnome-keyring-daemon --unlock --components=secrets >\"$0/log\" 2>&1",
               keyring.string()},
      .env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
              {"XDG_DATA_HOME", (keyring / "data").string()},
              {"HOME", keyring.string()}}};
  ASSERT_TRUE(process::Run(Context::Background(), unlock));
  process::Command store{
      .path = "/bin/sh",
      .args = {"-c", "printf %s \"$FBPASS\" | \"$0\" secret set fb/fb1/password", TARNWELL_BIN},
      .env = Env()};
  store.env["FBPASS"] = password;
  auto stored = process::Run(Context::Background(), store);
  ASSERT_TRUE(stored) << stored.error().Text();

  fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  WriteConfig(
      "app:\n"
      "    history_keep: 100\n"
      "    check_updates: false\n"
      "    staging_dir: \"" +
      (tmp_.path() / "staging").string() +
      "\"\n"
      "firebird_profiles:\n"
      "  - {id: fb1, name: Base, host: \"" +
      host + "\", port: " + port + ", database: \"" + database +
      "\", user: SYSDBA, password_ref: fb/fb1/password}\n"
      "cloud_profiles:\n"
      "  - {id: pasta, name: Pasta, provider: local, base_path: \"" +
      dest.string() +
      "\"}\n"
      "backup_jobs:\n"
      "  - id: lento\n"
      "    name: Lento\n"
      "    firebird_profile_id: fb1\n"
      "    cloud_profile_id: pasta\n"
      "    enabled: true\n"
      "    schedule: \"@every 1s\"\n"
      "    retention_count: 3\n"
      "    pre_actions:\n"
      "      - {id: espera, type: command, enabled: true, command: \"sleep 5\"}\n");

  auto app = Launch({"--minimized"});
  ASSERT_TRUE(app);
  fs::path db = tmp_.path() / "appdata/Tarnwell/runs.db";
  ASSERT_TRUE(WaitFor([&] { return runStatus(db) == "running"; }, 20s, 200ms))
      << "status " << runStatus(db) << "\n"
      << Stderr();
  ASSERT_TRUE(WaitFor([&] { return toasts_->Has("Tarnwell", "Iniciando backup agendado: Lento"); }, 5s));

  ::kill(app->Pid(), SIGTERM);
  // The sleep of the pre-action alone keeps the run going for seconds after the request.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Alive(*app)) << "the program ended during the scheduled run";
  EXPECT_EQ(runStatus(db), "running");
  EXPECT_EQ(WaitExit(*app, 60s), 0) << Stderr();
  std::string final = runStatus(db);
  if (haveFirebird) {
    EXPECT_EQ(final, "success");
  } else {
    EXPECT_TRUE(final.starts_with("failed")) << final;
  }
  // The run's end was told before the program ended.
  bool told = toasts_->Has("Tarnwell", "Backup agendado concluído: Lento");
  for (const auto& l : toasts_->Lines())
    told = told || l.find("Backup agendado falhou (Lento)") != std::string::npos;
  EXPECT_TRUE(told) << Slurp(tmp_.path() / "toasts.txt");
}

TEST_F(Desktop, StartUpFailuresEndBeforeAnyWindow) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string config;  // empty: the quiet one
    int exit;
    std::string stderrPattern;
  };
  std::vector<Case> cases = {
      {"undefined flag", {"-nope"}, "", 2, "opção desconhecida: -nope"},
      {"broken config",
       {},
       "app: [unclosed\n",
       1,
       R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d início: parse config: .+)"},
  };
  XView xv(x_->Name());
  ASSERT_TRUE(xv.Ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config.empty() ? kQuietConfig : c.config);
    size_t before = Stderr().size();
    auto app = Launch(c.args);
    ASSERT_TRUE(app);
    EXPECT_EQ(WaitExit(*app, 15s), c.exit);
    std::this_thread::sleep_for(200ms);  // the readers catch up
    std::string err = Stderr().substr(before);
    EXPECT_TRUE(std::regex_search(err, std::regex(c.stderrPattern, std::regex::multiline))) << err;
    EXPECT_EQ(xv.Find("Tarnwell").size(), 0u);
  }
  EXPECT_TRUE(toasts_->Lines().empty());
}

// The update task 4 s after start: a newer version on the channel is toasted and brings the window
// forward; with automatic installation on, installing is refused before the installer is fetched
// (handing it over is Windows-only), so the window comes forward as after a failed installation.
TEST_F(Desktop, TheUpdateTaskToastsANewVersionAndShowsTheWindow) {
  const std::string setup = "not really an installer";
  const std::string setupSHA =  // sha256sum of the text above
      "110499c3d4d34a94a1ea70ae7e7353d32708e043bc0ccee13ec9fbdb7a9d20b1";
  for (bool autoInstall : {false, true}) {
    SCOPED_TRACE(autoInstall ? "automatic installation" : "toast only");
    testenv::RecordingServer channel;
    channel.Answer("GET /latest.json", 200,
                   "{\"version\": \"9.9.9\", \"channel\": \"stable\", \"windows\": {\"setup_url\": \"" +
                       channel.URL() + "/Tarnwell-Setup.exe\", \"sha256\": \"" + setupSHA + "\"}}");
    channel.Answer("GET /Tarnwell-Setup.exe", 200, setup, "application/octet-stream");
    fs::remove(tmp_.path() / "appdata/Tarnwell/update_state.json");
    toasts_->Clear();
    WriteConfig("app:\n    check_updates: true\n    update_base_url: \"" + channel.URL() +
                "\"\n    auto_install_updates: " + (autoInstall ? "true" : "false") +
                "\nfirebird_profiles: []\ncloud_profiles: []\nbackup_jobs: []\n");
    XView xv(x_->Name());
    ASSERT_TRUE(xv.Ok());
    auto start = std::chrono::steady_clock::now();
    auto app = Launch({"--minimized"});
    ASSERT_TRUE(app);
    const std::string toast = "Nova versão 9.9.9 disponível (atual: 1.3.1).";
    ASSERT_TRUE(WaitFor([&] { return toasts_->Has("Tarnwell", toast); }, 20s))
        << Slurp(tmp_.path() / "toasts.txt") << Stderr();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(WaitFor([&] { return xv.Viewable("Tarnwell") == 1; }, 15s)) << Stderr();
    // The installer cannot run here, so it is never fetched, not even for automatic installation.
    for (const auto& r : channel.Requests()) EXPECT_NE(r.path, "/Tarnwell-Setup.exe");
    ::kill(app->Pid(), SIGTERM);
    EXPECT_EQ(WaitExit(*app, 20s), 0) << Stderr();
  }
}

TEST_F(Desktop, WithoutADisplayItRunsHeadless) {
  auto app = Launch({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(app);
  ASSERT_TRUE(WaitFor([&] { return Stdout().find("http://127.0.0.1:") != std::string::npos; }, 15s))
      << Stdout() << Stderr();
  EXPECT_NE(Stderr().find("sem tela (DISPLAY e WAYLAND_DISPLAY vazios)"), std::string::npos) << Stderr();
  // The address answers with the pages.
  std::smatch m;
  std::string out = Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+)")));
  process::Command get{.path = "curl", .args = {"-sf", m.str()}};
  auto page = process::Run(Context::Background(), get);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_NE(page->out.find("<html"), std::string::npos);
  // Without a window the program never loads the window's libraries.
  std::string maps = Slurp("/proc/" + std::to_string(app->Pid()) + "/maps");
  for (const char* lib : {"libwebkit2gtk", "libgtk-3", "tarnwell-window.so"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
  ::kill(app->Pid(), SIGTERM);
  EXPECT_EQ(WaitExit(*app, 20s), 0) << Stderr();
}

TEST_F(Desktop, WithoutTheWindowModuleItSaysSoAndRunsHeadless) {
  // A copy of the program with no window module beside it, on a working display.
  fs::path bin = tmp_.path() / "tarnwell";
  fs::copy_file(TARNWELL_BIN, bin);
  auto app = Launch({}, {}, bin.string());
  ASSERT_TRUE(app);
  ASSERT_TRUE(WaitFor([&] { return Stdout().find("http://127.0.0.1:") != std::string::npos; }, 15s))
      << Stdout() << Stderr();
  EXPECT_NE(Stderr().find("a parte de desktop (pacote tarnwell-desktop) não está instalada: "
                          "só as páginas, como --headless"),
            std::string::npos)
      << Stderr();
  ::kill(app->Pid(), SIGTERM);
  EXPECT_EQ(WaitExit(*app, 20s), 0) << Stderr();
}

}  // namespace
}  // namespace tarnwell::desktoptest
