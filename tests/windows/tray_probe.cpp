// Drives the desktop program's tray from outside, as the notification area would, for the desktop checks:
//   tray_probe find | click | menu | choose N | quit | tray | windows | dialog TITLE cancel|choose PATH
// find: whether the program's tray window is there; click: a left click on the icon; menu: a right click,
// then closes the menu that opens (after M ms: menu M); choose N: opens the menu and picks its N-th entry (from 1) with the keys, as
// a user would; quit: sends "Encerrar"'s command; tray: how many icons the notification area holds; windows: lists
// the top-level windows (class, title, process). Exit 0 on success, 1 when the tray window is missing.
#include <windows.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>

#include <cstdio>
#include <string>

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kMenuQuit = 102;

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// WM_GETTEXT rather than GetWindowText, which gives another process's controls' captions, not their text.
std::wstring textOf(HWND w) {
  wchar_t buf[512];
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, &n)) n = 0;
  return std::wstring(buf, size_t(n));
}

std::wstring classOf(HWND w) {
  wchar_t buf[256];
  int n = GetClassNameW(w, buf, 256);
  return std::wstring(buf, size_t(n));
}

HWND findMenu() {
  for (int i = 0; i < 50; ++i) {
    HWND m = FindWindowW(L"#32768", nullptr);
    if (m && IsWindowVisible(m)) return m;
    Sleep(100);
  }
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring what = argc > 1 ? argv[1] : L"find";
  if (what == L"windows") {
    EnumWindows(
        [](HWND w, LPARAM) -> BOOL {
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          std::printf("%s\t%s\t%lu\t%s\n", utf8(classOf(w)).c_str(), utf8(textOf(w)).c_str(), pid,
                      IsWindowVisible(w) ? "visible" : "hidden");
          return TRUE;
        },
        0);
    return 0;
  }
  if (what == L"tray") {
    // Each icon of the notification area is a tool of its tooltip control.
    HWND area = FindWindowW(L"Shell_TrayWnd", nullptr);
    DWORD explorer = 0;
    if (area) GetWindowThreadProcessId(area, &explorer);
    struct Count {
      DWORD pid;
      LRESULT tools = 0;
    } c{explorer};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* c = reinterpret_cast<Count*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          // A balloon (a toast on screen) is a tooltip of its own; only the icons' one counts.
          bool balloon = GetWindowLongW(w, GWL_STYLE) & TTS_BALLOON;
          if (pid == c->pid && !balloon && classOf(w) == L"tooltips_class32") {
            c->tools += SendMessageW(w, TTM_GETTOOLCOUNT, 0, 0);
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&c));
    std::printf("%ld\n", long(c.tools));
    return area ? 0 : 1;
  }
  if (what == L"children" && argc > 2) {
    HWND d = FindWindowW(nullptr, argv[2]);
    if (!d) return 1;
    EnumChildWindows(
        d,
        [](HWND w, LPARAM) -> BOOL {
          std::printf("0x%x\t%s\t%s\n", GetDlgCtrlID(w), utf8(classOf(w)).c_str(), utf8(textOf(w)).c_str());
          return TRUE;
        },
        0);
    return 0;
  }
  if (what == L"dialog" && argc > 3) {
    // dialog TITLE cancel | dialog TITLE choose PATH: waits for the picker titled TITLE, prints the name its
    // file box shows, then cancels it or types PATH and confirms.
    HWND d = nullptr;
    for (int i = 0; i < 100 && !d; ++i) {
      d = FindWindowW(nullptr, argv[2]);
      if (!d) Sleep(100);
    }
    if (!d) {
      std::printf("no dialog\n");
      return 1;
    }
    Sleep(300);
    // The file name's edit: inside the combo box cmb13, or the plain edt1.
    HWND name = nullptr;
    EnumChildWindows(
        d,
        [](HWND w, LPARAM p) -> BOOL {
          int id = GetDlgCtrlID(w);
          if (classOf(w) == L"Edit" && (id == 0x47c || id == 0x480)) {
            *reinterpret_cast<HWND*>(p) = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&name));
    std::printf("dialog open; name box: [%s]\n", name ? utf8(textOf(name)).c_str() : "none");
    std::fflush(stdout);
    if (std::wstring(argv[3]) == L"choose" && argc > 4 && name) {
      SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[4]));
      std::printf("typed: [%s]\n", utf8(textOf(name)).c_str());
      PostMessageW(d, WM_COMMAND, IDOK, 0);
    } else {
      PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
    }
    return 0;
  }
  HWND tray = FindWindowW(L"TarnwellShell", nullptr);
  if (!tray) {
    std::printf("no tray window\n");
    return 1;
  }
  if (what == L"find") {
    std::printf("tray window found\n");
  } else if (what == L"click") {
    PostMessageW(tray, kTrayMessage, 1, WM_LBUTTONUP);
  } else if (what == L"menu") {
    PostMessageW(tray, kTrayMessage, 1, WM_RBUTTONUP);
    HWND m = findMenu();
    if (!m) {
      std::printf("no menu opened\n");
      return 1;
    }
    std::printf("menu open\n");
    std::fflush(stdout);
    Sleep(argc > 2 ? DWORD(_wtoi(argv[2])) : 0);  // time for a screenshot
    PostMessageW(m, WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageW(tray, WM_CANCELMODE, 0, 0);
  } else if (what == L"choose" && argc > 2) {
    PostMessageW(tray, kTrayMessage, 1, WM_RBUTTONUP);
    HWND m = findMenu();
    if (!m) {
      std::printf("no menu opened\n");
      return 1;
    }
    int n = _wtoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      PostMessageW(m, WM_KEYDOWN, VK_DOWN, 0);
      Sleep(50);
    }
    PostMessageW(m, WM_KEYDOWN, VK_RETURN, 0);
  } else if (what == L"quit") {
    PostMessageW(tray, WM_COMMAND, kMenuQuit, 0);
  }
  return 0;
}
