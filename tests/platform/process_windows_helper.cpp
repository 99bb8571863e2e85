// A small program the Windows process tests start: it shows what it was given and behaves as told.
//   args              each argument as "[arg]" on a line of its own, in UTF-8
//   env NAME          the variable's value
//   exit N            exits with N
//   sleep MS          sleeps, then exits 0
//   spawn-child FILE  starts "sleep 60000" of itself, writes that child's id to FILE, then sleeps
//   stdin             copies standard input to standard output
#include <windows.h>

#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void put(const std::string& s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), DWORD(s.size()), &n, nullptr);
}

int spawnChild(const wchar_t* pidFile) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
  std::string pid = std::to_string(pi.dwProcessId);
  HANDLE f = CreateFileW(pidFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(f, pid.data(), DWORD(pid.size()), &n, nullptr);
  CloseHandle(f);
  Sleep(60000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) put("[" + narrow(argv[i]) + "]\n");
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(argv[2], buf, 4096);
    if (n == 0 || n >= 4096) return 3;
    put(narrow(buf));
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"sleep" && argc > 2) {
    Sleep(DWORD(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"spawn-child" && argc > 2) return spawnChild(argv[2]);
  if (mode == L"stdin") {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      put(std::string(buf, n));
    }
    return 0;
  }
  return 64;
}
