// The desktop facilities one by one: single instance over the runtime folder, toasts through the
// notification service (and the log when none answers), and the GTK picker driven from another thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "base/logkv.h"
#include "platform/dialogs.h"
#include "platform/dialogs_gtk.h"
#include "platform/single_instance.h"
#include "platform/toast.h"
#include "platform/toast_gtk.h"
#include "session.h"

namespace tarnwell::desktoptest {
namespace {

namespace fs = std::filesystem;
using platform::ClaimSingleInstance;
using platform::InstanceOptions;
using platform::SecondLaunch;

TEST(SingleInstance, ASecondLaunchIsHandedToTheFirst) {
  testenv::TempDir dir;
  InstanceOptions opts{.dir = dir.str(), .wait = 2s};
  std::mutex mu;
  std::vector<SecondLaunch> seen;
  auto first = ClaimSingleInstance(opts, {{"a"}, "/first"}, [&](const SecondLaunch& l) {
    std::lock_guard lock(mu);
    seen.push_back(l);
  });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat((*first)->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is open to other users";

  auto second = ClaimSingleInstance(opts, {{"--minimized", "two words", ""}, "/tmp/x"}, nullptr);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second) << "the second launch became an instance of its own";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cwd, "/tmp/x");
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--minimized", "two words", ""}));
  }

  // Once the first lets go, the next launch is the instance, even over the socket file left behind.
  (*first)->Release();
  ASSERT_TRUE(Touch(dir.path() / "com.kelmora.tarnwell.sock"));
  auto third = ClaimSingleInstance(opts, {}, nullptr);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(*third);
}

TEST(SingleInstance, AHolderThatNeverAnswersIsReported) {
  testenv::TempDir dir;
  int fd = ::open((dir.path() / "com.kelmora.tarnwell.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = ClaimSingleInstance({.dir = dir.str(), .wait = 300ms}, {}, nullptr);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("does not answer"), std::string::npos) << r.error().Text();
}

TEST(SingleInstance, TheFolderMustBePrivate) {
  testenv::TempDir dir;
  {
    testenv::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str());
    auto d = platform::RuntimeDir();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, dir.str());
  }
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    bool ok;
  };
  std::vector<Case> cases = {
      {"missing: made private", [](const fs::path&) {}, true},
      {"already private",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
       },
       true},
      {"open to the group",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0750);
       },
       false},
      {"open to all",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 01777);
       },
       false},
      {"a link to a folder",
       [&](const fs::path& p) {
         fs::create_directory(dir.path() / "real");
         ::chmod((dir.path() / "real").c_str(), 0700);
         fs::create_directory_symlink(dir.path() / "real", p);
       },
       false},
      {"a file", [](const fs::path& p) { Touch(p); }, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    fs::path p = dir.path() / ("d" + std::to_string(i));
    cases[i].prepare(p);
    auto r = platform::EnsurePrivateDir(p.string());
    EXPECT_EQ(bool(r), cases[i].ok) << (r ? "" : r.error().Text());
    if (r) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_NE(r.error().Text().find("not a private folder"), std::string::npos) << r.error().Text();
    }
  }
}

// Toasts on a bus with a notification service reach it; on one without, they go to the log.
TEST(Toasts, NotificationServiceOrLog) {
  // GLib keeps the first session-bus connection for the whole process and ends the process when that
  // bus goes away: this bus lives as long as the test binary, and ends with it.
  static auto* bus = DBusSession::Start().release();
  ASSERT_TRUE(bus);
  testenv::TempDir dir;
  testenv::ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", bus->Address());
  std::vector<logkv::Record> logged;
  std::mutex mu;
  auto oldSink = logkv::SetSink([&](const logkv::Record& r) {
    std::lock_guard lock(mu);
    logged.push_back(r);
  });
  platform::UseNotificationToasts();

  platform::Toast("ninguém ouve <ainda> & nada");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].msg, "toast");
    EXPECT_EQ(logged[0].attrs.at(1).value, "ninguém ouve <ainda> & nada");
    logged.clear();
  }

  auto rec = NotifyRecorder::Start(bus->Address(), dir.path() / "toasts.txt");
  ASSERT_TRUE(rec);
  platform::Toast("Backup agendado concluído: <Base> & cia");
  EXPECT_TRUE(rec->Has("Tarnwell", "Backup agendado concluído: <Base> & cia"))
      << Slurp(dir.path() / "toasts.txt");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(logged.empty());
  }
  platform::SetToastSink(nullptr);
  logkv::SetSink(oldSink);
}

// The picker as the bridge uses it: called from a worker thread while the GTK loop runs here.
class Picker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GTK keeps its display and its session bus until the process ends: both live as long as the test
    // binary, and end with it. A bus of our own also keeps GTK from starting one (dbus-launch) that
    // nothing would stop.
    x_ = Xvfb::Start().release();
    ASSERT_TRUE(x_);
    bus_ = DBusSession::Start().release();
    ASSERT_TRUE(bus_);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
    ::setenv("DISPLAY", x_->Name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void SetUp() override {
    ASSERT_TRUE(x_);
    parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    platform::UseGtkPicker([this] { return GTK_WINDOW(parent_); });
  }
  void TearDown() override {
    platform::StopGtkPicker();
    gtk_widget_destroy(parent_);
    pump(100ms);
  }

  // Runs the GTK loop here until cond holds or the time is up.
  static bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static void pump(std::chrono::milliseconds d) {
    pumpUntil([] { return false; }, d);
  }

  // The open file chooser, if any.
  static GtkFileChooserDialog* openChooser() {
    GList* all = gtk_window_list_toplevels();
    GtkFileChooserDialog* found = nullptr;
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        found = GTK_FILE_CHOOSER_DIALOG(l->data);
      }
    }
    g_list_free(all);
    return found;
  }

  static Xvfb* x_;
  static DBusSession* bus_;
  GtkWidget* parent_ = nullptr;
};
Xvfb* Picker::x_ = nullptr;
DBusSession* Picker::bus_ = nullptr;

TEST_F(Picker, ChoosingAFileAnswersItsPath) {
  testenv::TempDir dir;
  fs::create_directories(dir.path() / "dados");
  std::string fdb = (dir.path() / "dados" / "EMPRESA.FDB").string();
  ASSERT_TRUE(Touch(fdb));
  platform::PickRequest req{"Selecionar base Firebird",
                            "Escolha o arquivo .fdb ou .gdb",
                            false,
                            {{"Firebird Database", "*.fdb;*.gdb"}, {"Todos os arquivos", "*.*"}},
                            (dir.path() / "dados").string(),
                            "EMPRESA.FDB"};
  auto answer = std::async(std::launch::async, [&] { return platform::Pick(req); });

  GtkFileChooserDialog* dlg = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (dlg = openChooser()) != nullptr; }, 10s));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg)), "Selecionar base Firebird");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dlg)), GTK_WINDOW(parent_));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dlg)), GTK_FILE_CHOOSER_ACTION_OPEN);
  // The upper-case name passes the first filter: matching ignores case as on Windows.
  GtkFileFilter* first = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dlg));
  ASSERT_TRUE(first);
  EXPECT_STREQ(gtk_file_filter_get_name(first), "Firebird Database");
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = "EMPRESA.FDB";
  EXPECT_TRUE(gtk_file_filter_filter(first, &info));
  info.display_name = "notas.txt";
  EXPECT_FALSE(gtk_file_filter_filter(first, &info));
  // The current file is selected once the chooser has read its folder.
  gchar* pre = nullptr;
  pumpUntil(
      [&] {
        g_free(pre);
        pre = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
        return pre && std::string(pre) == fdb;
      },
      5s);
  EXPECT_STREQ(pre, fdb.c_str());
  g_free(pre);

  gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 5s));
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, fdb);
}

TEST_F(Picker, CancelOrQuitAnswersEmpty) {
  testenv::TempDir dir;
  platform::PickRequest req{"Selecionar pasta de backup",
                            "Escolha a pasta onde os arquivos .fbk serão salvos",
                            true,
                            {},
                            dir.str(),
                            ""};
  auto cancelled = std::async(std::launch::async, [&] { return platform::Pick(req); });
  GtkFileChooserDialog* dlg = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (dlg = openChooser()) != nullptr; }, 10s));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dlg)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pumpUntil([&] { return cancelled.wait_for(0s) == std::future_status::ready; }, 5s));
  auto r = cancelled.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  // Quitting with a dialog open releases the caller; afterwards picking fails as without a display.
  auto open = std::async(std::launch::async, [&] { return platform::Pick(req); });
  ASSERT_TRUE(pumpUntil([&] { return openChooser() != nullptr; }, 10s));
  platform::StopGtkPicker();
  ASSERT_TRUE(pumpUntil([&] { return open.wait_for(0s) == std::future_status::ready; }, 5s));
  auto q = open.get();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "");
  EXPECT_EQ(openChooser(), nullptr);
  auto after = platform::Pick(req);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), platform::kNoDisplay);
}

}  // namespace
}  // namespace tarnwell::desktoptest
