/*
 * Finds msedge.exe, starts it in app mode and steers its windows from outside, since they belong
 * to another process. AppWindow keeps the handle and pid of the Edge process it started; Show,
 * Hide and Frame look the windows up by that pid on each call, so no window handle is cached. Show
 * first drops a process that has ended, then tries an open frame, then Edge, then the default
 * browser.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <filesystem>
#include <vector>

#include "base/logkv.h"
#include "platform/appwindow_windows.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

constexpr wchar_t kAppPaths[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// Reads the key's default value, where App Paths keeps the program's full path. Sizes are in
// bytes, not characters: the first try offers 260 characters as 520 bytes, and if 600 bytes are
// needed the retry uses 600 / 2 + 1 = 301 characters.
std::string appPath(HKEY root) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD bytes = DWORD(buf.size() * sizeof(wchar_t));
    LSTATUS rc = RegGetValueW(root, kAppPaths, nullptr, RRF_RT_REG_SZ, nullptr,
                              buf.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {
      buf.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return "";
    buf.resize(bytes / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    std::string p = Narrow(buf);
    // Some installers write the path in quotes.
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    return p;
  }
}

// Edge's top-level frames: visible, unowned windows of its first process.
std::vector<HWND> framesOf(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } s{pid, {}};
  // The callback must be a plain function, so it captures nothing and gets s through the LPARAM;
  // EnumWindows returns after the last callback, so the local s outlives its use.
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == s->pid && IsWindowVisible(w) && GetWindow(w, GW_OWNER) == nullptr) s->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// Paths hold no double quote; a trailing backslash would escape the closing one, so it goes.
std::wstring quoted(std::wstring s) {
  while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  return L"\"" + s + L"\"";
}

}  // namespace

std::string FindEdge() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::string p = appPath(root);
    if (!p.empty() && Exists(p)) return p;
  }
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    std::string base = Getenv(var);
    if (base.empty()) continue;
    std::string p = base + "\\Microsoft\\Edge\\Application\\msedge.exe";
    if (Exists(p)) return p;
  }
  return "";
}

std::wstring EdgeCommandLine(const std::string& edge, const AppWindowOptions& o) {
  std::wstring line = quoted(Widen(edge));
  // The url goes in unquoted, so it must hold no spaces.
  line += L" --app=" + Widen(o.url);
  line += L" --user-data-dir=" + quoted(Widen(o.profileDir));
  line += L" --window-size=" + std::to_wstring(o.width) + L"," + std::to_wstring(o.height);
  // A private profile of ours: no welcome pages, no questions about the default browser, no sign-in.
  line += L" --no-first-run --no-default-browser-check --disable-sync";
  return line;
}

AppWindow::AppWindow(AppWindowOptions o) : o_(std::move(o)) {}

AppWindow::~AppWindow() {
  if (process_) CloseHandle(static_cast<HANDLE>(process_));
}

// The open handle keeps Windows from giving the pid to another process, so a match on pid_ is a
// window of the process started here.
void* AppWindow::Frame() const {
  if (!process_) return nullptr;
  auto frames = framesOf(pid_);
  return frames.empty() ? nullptr : frames.front();
}

bool AppWindow::Visible() const { return Frame() != nullptr; }

Status AppWindow::Show() {
  // A zero timeout only asks whether the process has ended; a dead one is forgotten so that the
  // next start is recorded as the owner.
  if (process_ && WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0) {
    CloseHandle(static_cast<HANDLE>(process_));
    process_ = nullptr;
    pid_ = 0;
  }
  if (process_) {
    auto frames = framesOf(pid_);
    if (!frames.empty()) {
      HWND w = frames.front();
      // Only a minimized window is restored: SW_RESTORE would also shrink a maximized one.
      if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
      SetForegroundWindow(w);
      return Ok();
    }
  }
  std::string edge = FindEdge();
  if (!edge.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(Widen(o_.profileDir)), ec);
    // CreateProcessW may write into the command line, so it gets a writable string.
    std::wstring line = EdgeCommandLine(edge, o_);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // A running Edge of this profile takes the new window over and the new process ends; the first one
    // stays the owner of the frames.
    if (CreateProcessW(Widen(edge).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      if (process_) {
        CloseHandle(pi.hProcess);
      } else {
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
      }
      started_ = "edge";
      logkv::Info("pages window started", {{"browser", edge}});
      return Ok();
    }
    logkv::Warn("edge did not start", {{"browser", edge}, {"error", LastError().Text()}});
  }
  HINSTANCE rc = ShellExecuteW(nullptr, L"open", Widen(o_.url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success as a value above 32, not as a real handle.
  if (reinterpret_cast<INT_PTR>(rc) <= 32) {
    return Failf("não foi possível abrir as páginas no navegador (código {})", reinterpret_cast<INT_PTR>(rc));
  }
  started_ = "browser";
  logkv::Info("pages opened in the default browser");
  return Ok();
}

void AppWindow::Hide() {
  if (!process_) return;
  // Posting does not wait for the windows to close, and process_ is kept: the next Show finds out
  // whether Edge still runs.
  for (HWND w : framesOf(pid_)) PostMessageW(w, WM_CLOSE, 0, 0);
}

}  // namespace tarnwell::platform
