// The desktop program on Windows. A hidden window of ours owns the tray icon (Shell_NotifyIconW), gets its
// clicks and the shell's broadcasts, and runs the work other threads hand to the UI thread (the one that
// runs the message loop); toasts are the notification area's balloons, which Windows 10 and 11 show as
// toasts; the pages open in Edge's app mode (platform/appwindow_windows).
#include <windows.h>
// shellapi.h and objbase.h need windows.h first.
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/service.h"
#include "base/fspath.h"
#include "base/logkv.h"
#include "desktop.h"
#include "gui/methods.h"
#include "platform/appwindow_windows.h"
#include "platform/dialogs_windows.h"
#include "platform/env.h"
#include "platform/single_instance.h"
#include "platform/toast.h"
#include "platform/wide_windows.h"
#include "shell_updates.h"

namespace tarnwell::cli {

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kClassName[] = L"TarnwellShell";
constexpr UINT kTrayMessage = WM_APP + 1;  // the icon's clicks
constexpr UINT kRunMessage = WM_APP + 2;   // lParam: a std::function<void()>* to run on the UI thread
constexpr UINT kIconID = 1;
enum MenuID : UINT { kMenuOpen = 100, kMenuUpdates, kMenuQuit };
constexpr const char* kStartToast = "Em execução na bandeja do sistema. Clique no ícone para abrir.";

// What a balloon holds (the record's own limits, in UTF-16 units with the terminator).
template <size_t N>
void copyInto(wchar_t (&dst)[N], const std::string& text) {
  std::wstring w = platform::Widen(text);
  size_t n = std::min(w.size(), N - 1);
  // Never end on the first half of a surrogate pair.
  if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  std::copy(w.begin(), w.begin() + long(n), dst);
  dst[n] = 0;
}

HICON trayIcon() {
  std::string_view png = TrayIconPNG();
  int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
  if (!png.empty()) {
    // Icon records may hold a PNG image as they are.
    auto* bits = reinterpret_cast<BYTE*>(const_cast<char*>(png.data()));
    if (HICON h = CreateIconFromResourceEx(bits, DWORD(png.size()), TRUE, 0x00030000, cx, cy, LR_DEFAULTCOLOR)) {
      return h;
    }
  }
  return LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
}

class Shell {
 public:
  Shell(app::Service& svc, platform::AppWindowOptions pages) : svc_(svc), pages_(std::move(pages)) {}

  Status Build(bool minimized) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Shell::proc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc)) return Fail(platform::LastError().Wrap("janela da bandeja"));
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A real top-level window that is never shown (not a message-only one): only those hear the
    // TaskbarCreated broadcast after Explorer restarts.
    hwnd_ = CreateWindowExW(0, kClassName, L"Tarnwell", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (!hwnd_) return Fail(platform::LastError().Wrap("janela da bandeja"));
    icon_ = trayIcon();
    addTrayIcon();
    if (minimized) {
      spawn([](std::stop_token st) {
        if (SleepFor(st, 800ms)) platform::Toast(kStartToast);
      });
    } else {
      showPages();
    }
    spawn([this](std::stop_token st) {
      switch (BackgroundUpdateCheck(svc_, st)) {
        case AfterUpdateCheck::Quit:
          RequestQuit();
          break;
        case AfterUpdateCheck::ShowWindow:
          post([this] { showPages(); });
          break;
        case AfterUpdateCheck::Nothing:
          break;
      }
    });
    return Ok();
  }

  // "Encerrar", a console's Ctrl-C and an installed update all end here; any thread.
  void RequestQuit() {
    if (quit_.exchange(true)) return;
    post([this] {
      pages_.Hide();  // the pages would talk to a program that is gone
      DestroyWindow(hwnd_);
    });
  }

  // A later launch of the program: bring the pages forward.
  void SecondLaunch() {
    if (quit_.load()) return;
    post([this] { showPages(); });
  }

  // Runs f on the UI thread and waits for it (the pickers); at once when called there.
  void RunOnUI(const std::function<void()>& f) {
    if (GetCurrentThreadId() == uiThread_) {
      f();
      return;
    }
    auto* copy = new std::function<void()>(f);
    // SendMessage waits for the UI thread, which answers it even inside a modal dialog's loop.
    if (!SendMessageW(hwnd_, kRunMessage, 1, reinterpret_cast<LPARAM>(copy))) delete copy;
  }

  // The toast: a balloon of the tray icon. Without a notification area it goes to the log.
  void Balloon(const std::string& title, const std::string& message) {
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_INFO;
    copyInto(nid.szInfoTitle, title);
    copyInto(nid.szInfo, message);
    nid.dwInfoFlags = NIIF_INFO;
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
      logkv::Info("event", {{"message", message}, {"note", "sem área de notificação"}});
      return;
    }
    logkv::Info("toast", {{"message", message}});
  }

  // Windows ends the process once this returns, so the shutdown happens here.
  void endSession() {
    quit_.store(true);
    removeTrayIcon();
    StopTasks();
    EndDesktop(svc_, nullptr);
  }

  HWND PagesFrame() const { return static_cast<HWND>(pages_.Frame()); }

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

  void post(std::function<void()> f) {
    auto* copy = new std::function<void()>(std::move(f));
    if (!hwnd_ || !PostMessageW(hwnd_, kRunMessage, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
  }

  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    return nid;
  }

  // UI thread.
  void addTrayIcon() {
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icon_;
    copyInto(nid.szTip, "Tarnwell " + svc_.AppVersion());
    if (Shell_NotifyIconW(NIM_ADD, &nid)) {
      trayShown_ = true;
      logkv::Info("tray icon added");
    } else {
      // No notification area yet (Explorer still starting): TaskbarCreated brings it when it comes.
      logkv::Warn("tray icon not added", {{"error", platform::LastError().Text()}});
    }
  }

  void removeTrayIcon() {
    if (!trayShown_) return;
    NOTIFYICONDATAW nid = iconData();
    Shell_NotifyIconW(NIM_DELETE, &nid);
    trayShown_ = false;
  }

  void showPages() {
    if (auto st = pages_.Show(); !st) platform::Toast(st.error().Text());
  }

  void toggle() {
    if (pages_.Visible()) {
      pages_.Hide();
    } else {
      showPages();
    }
  }

  void showMenu() {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, kMenuOpen, L"Abrir Tarnwell");
    AppendMenuW(menu, MF_STRING, kMenuUpdates, L"Verificar atualizações…");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kMenuQuit, L"Encerrar");
    POINT pt{};
    GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if our window is in front first.
    SetForegroundWindow(hwnd_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void command(UINT id) {
    switch (id) {
      case kMenuOpen:
        showPages();
        break;
      case kMenuUpdates:
        showPages();
        spawn([this](std::stop_token) { TrayUpdateCheck(svc_); });
        break;
      case kMenuQuit:
        RequestQuit();
        break;
      default:
        break;
    }
  }

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* s = reinterpret_cast<Shell*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (!s) return DefWindowProcW(w, msg, wp, lp);
    if (s->taskbarCreated_ != 0 && msg == s->taskbarCreated_) {
      s->trayShown_ = false;  // the new Explorer knows nothing of the old icon
      s->addTrayIcon();
      return 0;
    }
    switch (msg) {
      case kRunMessage: {
        auto* f = reinterpret_cast<std::function<void()>*>(lp);
        (*f)();
        delete f;
        return 1;
      }
      case kTrayMessage:
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP:
            s->toggle();
            break;
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            s->showMenu();
            break;
          default:
            break;
        }
        return 0;
      case WM_COMMAND:
        s->command(LOWORD(wp));
        return 0;
      case WM_CLOSE:
        // Only "Encerrar" (and the ends that take its road) closes this window.
        if (!s->quit_.load()) return 0;
        break;
      case WM_ENDSESSION:
        // Signing out: the schedule stops and a scheduled run is waited for before Windows goes on.
        if (wp) s->endSession();
        return 0;
      case WM_DESTROY:
        s->removeTrayIcon();
        s->hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

 public:
  DWORD uiThread_ = GetCurrentThreadId();

 private:
  app::Service& svc_;
  platform::AppWindow pages_;
  std::atomic<bool> quit_{false};
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbarCreated_ = 0;
  bool trayShown_ = false;
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

std::atomic<Shell*> gShell{nullptr};
bool gConsole = true;  // whether stderr reaches a console the user sees

// Start-up failures: on the console when there is one, else in a message box (a start from the Start
// menu or at sign-in has nowhere else to say it).
void startupFailure(const std::string& text) {
  if (gConsole) {
    std::fprintf(stderr, "%s%s\n", LogStamp().c_str(), text.c_str());
    return;
  }
  logkv::Error("startup", {{"error", text}});
  MessageBoxW(nullptr, platform::Widen(text).c_str(), L"Tarnwell", MB_OK | MB_ICONERROR);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  Shell* s = gShell.load();
  if (!s) return FALSE;
  s->RequestQuit();
  // Closing the console ends the process when this returns: give the shutdown its moment.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4000);
  return TRUE;
}

}  // namespace

int runWindowsShell(const DesktopOptions& opts) {
  // The pickers and the menu drawn at the screen's own scale, not stretched blurry on a high-DPI display.
  SetProcessDPIAware();
  // A start from Explorer (Start menu, sign-in) comes with a console of its own: let it go, so only the
  // tray and the pages stay. A console the program was started from is kept for its messages.
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) == 1) {
    FreeConsole();
    gConsole = false;
  } else if (GetConsoleWindow() == nullptr) {
    gConsole = false;
  }

  // One copy per user, settled before the service starts: a second copy must not open the history or
  // run the schedule even for a moment.
  std::error_code ec;
  platform::SecondLaunch self{opts.args, UTF8Of(std::filesystem::current_path(ec))};
  auto guard = platform::ClaimSingleInstance({}, self, [](const platform::SecondLaunch&) {
    if (Shell* s = gShell.load()) s->SecondLaunch();
  });
  if (!guard) {
    startupFailure(guard.error().Text());
    return 1;
  }
  if (!*guard) return 0;  // the running copy shows its pages

  auto opened = app::Service::Open(SystemClock());
  if (!opened) {
    startupFailure("início: " + opened.error().Text());
    return 1;
  }
  app::Service& svc = **opened;
  svc.role = "janela do tarnwell";
  svc.shell = "window";
  if (auto st = svc.Startup(Context::Background()); !st) {
    startupFailure("início: " + st.error().Text());
    return 1;
  }
  auto bridge = gui::Bridge::Start(gui::Methods(svc), {.download = gui::Downloads(svc)});
  if (!bridge) {
    startupFailure(bridge.error().Text());
    return 1;
  }
  // The item dialog needs a single-threaded apartment on the thread that shows it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  std::string localData = platform::Getenv("LOCALAPPDATA");
  if (localData.empty()) localData = platform::Getenv("TEMP");
  platform::AppWindowOptions pages{(*bridge)->URL(), localData + "\\Tarnwell\\edge-profile", 1280, 860};
  static Shell shell(svc, pages);
  gShell.store(&shell);
  platform::SetToastSink([](const std::string& title, const std::string& message) {
    if (Shell* s = gShell.load()) s->Balloon(title, message);
  });
  platform::UseWindowsPicker([](std::function<void()> f) { shell.RunOnUI(f); },
                             [] { return shell.PagesFrame(); });
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  if (auto st = shell.Build(opts.minimized); !st) {
    startupFailure(st.error().Text());
    return 1;
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  gShell.store(nullptr);
  platform::SetToastSink({});
  platform::SetPicker({});
  shell.StopTasks();
  EndDesktop(svc, guard->get());
}

}  // namespace tarnwell::cli
