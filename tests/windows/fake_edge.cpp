// Stands in for msedge.exe in the desktop checks: appends its command line to <its own path>.log, shows a
// plain window titled "Tarnwell" as Edge's app window would, and ends when that window is closed.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring logPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::wstring(self, n) + L".log";
}

void record(const std::wstring& line) {
  FILE* f = _wfopen(logPath().c_str(), L"ab");
  if (!f) return;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), utf8.data(), bytes, nullptr, nullptr);
  std::fprintf(f, "%s\n", utf8.c_str());
  std::fclose(f);
}

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    record(L"closed");
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int wmain() {
  record(GetCommandLineW());
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"FakeEdgeFrame";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Tarnwell", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 640, 400,
                           nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) return 1;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
