// The window program on Linux: GTK 3 window with a WebKitGTK view of the pages, an Ayatana AppIndicator
// in the tray, libnotify toasts and GTK pickers. Every window and tray operation runs on the GTK thread
// (the one that called gtk_init and runs gtk_main); other threads hand work over with onUI.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/fspath.h"

#include "base/logkv.h"
#include "desktop.h"
#include "gui/methods.h"
#include "app/service.h"
#include "headless.h"
#include "platform/dialogs_gtk.h"
#include "platform/env.h"

#include "platform/file.h"
#include "platform/single_instance.h"
#include "platform/toast.h"
#include "platform/toast_gtk.h"
#include "shell_updates.h"

namespace tarnwell::cli {

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 860;
constexpr const char* kStartToast = "Em execução na bandeja do sistema. Clique no ícone para abrir.";

std::thread::id uiThread;  // the thread that called gtk_init and runs gtk_main

// Runs f on the GTK thread: at once when called there, otherwise at the loop's next turn. (An idle
// source, not g_main_context_invoke: that one runs f on the calling thread whenever the loop does not
// hold the context at that moment, as before gtk_main starts.)
void onUI(std::function<void()> f) {
  if (std::this_thread::get_id() == uiThread) {
    f();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class Shell {
 public:
  Shell(app::Service& svc, std::string url, bool devtools)
      : svc_(svc), url_(std::move(url)), devtools_(devtools) {}

  void Build(bool minimized) {
    buildWindow();
    buildTray();
    if (minimized) {
      spawn([](std::stop_token st) {
        if (SleepFor(st, 800ms)) platform::Toast(kStartToast);
      });
    } else {
      gtk_widget_show(window_);
    }
    spawn([this](std::stop_token st) { backgroundUpdate(st); });
  }

  GtkWindow* Window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

  // "Encerrar", SIGTERM/SIGINT and an installed update all end here; any thread.
  void RequestQuit() {
    quit_.exchange(true);
    onUI([this] {
      platform::StopGtkPicker();
      if (window_ && gtk_widget_get_realized(window_)) {
        gtk_window_close(GTK_WINDOW(window_));  // the close hook sees the quit flag and lets it go
      } else if (window_) {
        gtk_widget_destroy(window_);
      } else {
        gtk_main_quit();
      }
    });
  }

  // A later launch of the program: bring the window forward.
  void SecondLaunch() {
    if (quit_.load()) return;
    onUI([this] { showRestoreFocus(); });
  }

  // After the loop: background tasks are told to stop; those blocked in a request end with the process.
  void StopTasks() {
    std::lock_guard lock(tasksMu_);
    for (auto& t : tasks_) t.request_stop();
  }

 private:
  void spawn(std::function<void(std::stop_token)> f) {
    std::lock_guard lock(tasksMu_);
    tasks_.emplace_back(std::move(f));
  }

  void buildWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), "Tarnwell");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    if (GdkPixbuf* icon = iconPixbuf()) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    // The page's address changes with every launch, so nothing it stored could be found again:
    // keep the web view's data in memory only.
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    g_signal_connect(ctx, "download-started", G_CALLBACK(onDownloadStarted), this);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
    g_object_unref(ctx);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), devtools_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    webkit_web_view_load_uri(view_, url_.c_str());
  }

  void buildTray() {
    // An AppIndicator takes its image from a file: the embedded one goes to the runtime folder.
    std::string iconPath;
    if (!TrayIconPNG().empty()) {
      if (auto dir = platform::RuntimeDir()) {
        std::string p = *dir + "/tarnwell-tray.png";
        if (platform::WriteFileAtomic(p, TrayIconPNG(), 0600)) {
          iconPath = p;
        } else {
          logkv::Warn("tray icon not written", {{"path", p}});
        }
      }
    }
    // The indicator fetches the session bus asynchronously and, in the library version Debian ships, now
    // and then hands an unfinished connection on and never registers; a connection made here first is the
    // one it gets, already open.
    if (!sessionBus_) {
      GError* err = nullptr;
      sessionBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (!sessionBus_) {
        logkv::Warn("no session bus for the tray icon", {{"err", err ? err->message : "?"}});
        g_clear_error(&err);
      }
    }
    tray_ = app_indicator_new("tarnwell", iconPath.empty() ? "tarnwell" : iconPath.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(tray_, ("Tarnwell " + svc_.AppVersion()).c_str());
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = menuItem(menu, "Abrir Tarnwell", [](Shell* s) { s->showRestoreFocus(); });
    menuItem(menu, "Verificar atualizações…", [](Shell* s) { s->trayUpdateCheck(); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    menuItem(menu, "Encerrar", [](Shell* s) { s->RequestQuit(); });
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    // An indicator reports no left click; where the tray host offers a primary (middle-button)
    // activation it opens the window like the first entry.
    app_indicator_set_secondary_activate_target(tray_, open);
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  }

  using Action = void (*)(Shell*);
  GtkWidget* menuItem(GtkWidget* menu, const char* label, Action action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data(G_OBJECT(item), "tarnwell-action", reinterpret_cast<gpointer>(action));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                       auto a = reinterpret_cast<Action>(g_object_get_data(G_OBJECT(it), "tarnwell-action"));
                       a(static_cast<Shell*>(self));
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }

  static GdkPixbuf* iconPixbuf() {
    std::string_view png = TrayIconPNG();
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* pix = nullptr;
    if (loader &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pix = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pix) g_object_ref(pix);
    }
    if (loader) g_object_unref(loader);
    return pix;
  }

  // GTK thread.
  void showRestoreFocus() {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }
  void showFocus() {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  static gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (s->quit_.load()) return FALSE;
    // Closing only hides: the program stays in the tray and scheduled backups keep running.
    gtk_widget_hide(w);
    return TRUE;
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    s->window_ = nullptr;
    s->view_ = nullptr;
    gtk_main_quit();
  }

  // "Baixar": the user chooses where the copy goes (an existing file is replaced only when confirmed),
  // and a toast says where it went or why it did not.
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* d, gpointer self) {
    g_signal_connect(d, "decide-destination", G_CALLBACK(onDecideDestination), self);
    g_signal_connect(d, "finished", G_CALLBACK(onDownloadFinished), self);
    g_signal_connect(d, "failed", G_CALLBACK(onDownloadFailed), self);
  }
  static gboolean onDecideDestination(WebKitDownload* d, const gchar* suggested, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new("Salvar a cópia", s->Window(),
                                                            GTK_FILE_CHOOSER_ACTION_SAVE, "Salvar", "Cancelar");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) gtk_file_chooser_set_current_folder(fc, dl);
    gtk_file_chooser_set_current_name(fc, suggested ? suggested : "copia");
    bool chosen = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT;
    if (chosen) {
      gchar* uri = gtk_file_chooser_get_uri(fc);
      webkit_download_set_allow_overwrite(d, TRUE);  // the dialog asked already
      webkit_download_set_destination(d, uri);
      g_free(uri);
    } else {
      g_object_set_data(G_OBJECT(d), "tarnwell-declined", GINT_TO_POINTER(1));
      webkit_download_cancel(d);
    }
    g_object_unref(dlg);
    return TRUE;
  }
  static void onDownloadFailed(WebKitDownload* d, GError* err, gpointer) {
    g_object_set_data(G_OBJECT(d), "tarnwell-failed", GINT_TO_POINTER(1));
    if (g_object_get_data(G_OBJECT(d), "tarnwell-declined")) return;
    platform::Toast(std::string("A cópia não foi baixada: ") + (err ? err->message : "erro desconhecido"));
  }
  static void onDownloadFinished(WebKitDownload* d, gpointer) {
    if (g_object_get_data(G_OBJECT(d), "tarnwell-failed")) return;
    const gchar* uri = webkit_download_get_destination(d);
    gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    platform::Toast(std::string("Cópia salva em ") + (path ? path : (uri ? uri : "")));
    g_free(path);
  }

  // The pages stay in the window; links to other sites open in the user's browser.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    std::string uri = webkit_uri_request_get_uri(req);
    std::string origin = s->url_.substr(0, s->url_.find('/', std::string_view("http://").size()) + 1);
    bool ours = uri.rfind(origin, 0) == 0;
    if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (!ours && (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0)) {
      GError* err = nullptr;
      if (!gtk_show_uri_on_window(s->Window(), uri.c_str(), GDK_CURRENT_TIME, &err)) {
        logkv::Warn("open link", {{"uri", uri}, {"error", err ? err->message : ""}});
        if (err) g_error_free(err);
      }
    }
    return TRUE;
  }

  void trayUpdateCheck() {
    showFocus();
    spawn([this](std::stop_token) { TrayUpdateCheck(svc_); });
  }

  void backgroundUpdate(std::stop_token st) {
    switch (BackgroundUpdateCheck(svc_, st)) {
      case AfterUpdateCheck::Quit:
        RequestQuit();
        break;
      case AfterUpdateCheck::ShowWindow:
        onUI([this] { showFocus(); });
        break;
      case AfterUpdateCheck::Nothing:
        break;
    }
  }

  app::Service& svc_;
  std::string url_;
  bool devtools_;
  std::atomic<bool> quit_{false};
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* tray_ = nullptr;
  GDBusConnection* sessionBus_ = nullptr;  // held for the life of the shell
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace

Shell* gShell = nullptr;  // GTK thread only

int runWindowHere(const DesktopOptions& opts) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%sa tela não abriu: só as páginas, como --headless\n", LogStamp().c_str());
    return RunHeadless(HeadlessOptions{});
  }
  uiThread = std::this_thread::get_id();

  // One copy per user, settled before the service starts: a second copy must not open the history or
  // run the schedule even for a moment.
  std::error_code ec;
  platform::SecondLaunch self{opts.args, UTF8Of(std::filesystem::current_path(ec))};
  auto guard = platform::ClaimSingleInstance({}, self, [](const platform::SecondLaunch&) {
    onUI([] {
      if (gShell) gShell->SecondLaunch();
    });
  });
  if (!guard) {
    std::fprintf(stderr, "%s%s\n", LogStamp().c_str(), guard.error().Text().c_str());
    return 1;
  }
  if (!*guard) return 0;  // the running copy shows its window

  // SIGTERM and SIGINT take the road of "Encerrar". Caught from here on (the schedule may start a run as
  // soon as the service is up) and acted on once the loop runs.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          if (gShell) gShell->RequestQuit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }

  auto opened = app::Service::Open(SystemClock());
  if (!opened) {
    std::fprintf(stderr, "%sinício: %s\n", LogStamp().c_str(), opened.error().Text().c_str());
    return 1;
  }
  app::Service& svc = **opened;
  svc.role = "janela do tarnwell";
  svc.shell = "window";
  if (auto st = svc.Startup(Context::Background()); !st) {
    std::fprintf(stderr, "%sinício: %s\n", LogStamp().c_str(), st.error().Text().c_str());
    return 1;
  }
  auto bridge = gui::Bridge::Start(gui::Methods(svc), {.download = gui::Downloads(svc)});
  if (!bridge) {
    std::fprintf(stderr, "%s%s\n", LogStamp().c_str(), bridge.error().Text().c_str());
    return 1;
  }
  bool devtools = platform::Getenv("TARNWELL_DEVTOOLS") == "1";

  platform::UseNotificationToasts();
  static Shell shell(svc, (*bridge)->URL(), devtools);
  gShell = &shell;
  platform::UseGtkPicker([] { return gShell ? gShell->Window() : nullptr; });
  shell.Build(opts.minimized);

  gtk_main();

  gShell = nullptr;
  shell.StopTasks();
  platform::StopGtkPicker();
  EndDesktop(svc, guard->get());
}

}  // namespace tarnwell::cli

// The module's one entry, looked up by name by the program (desktop.cpp).
extern "C" __attribute__((visibility("default"))) int tarnwell_run_window(const tarnwell::cli::DesktopOptions* opts) {
  return tarnwell::cli::runWindowHere(*opts);
}
