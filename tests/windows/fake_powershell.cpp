// A stand-in for powershell.exe, built under that name into a folder of its own that a test puts first
// on PATH. It runs nothing: it records how it was started and exits 0. The record goes to the file
// TARNWELL_FAKE_POWERSHELL_LOG names, in UTF-8: its own path (which copy was started), the command line
// as received, then each argument after the program name on a line of its own as "[arg]".
#include <windows.h>

#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"TARNWELL_FAKE_POWERSHELL_LOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 3;
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return 3;
  std::string record = narrow(self) + "\n" + narrow(GetCommandLineW()) + "\n";
  for (int i = 1; i < argc; ++i) record += "[" + narrow(argv[i]) + "]\n";
  // Written beside the record's name and renamed over it, so the record appears whole.
  std::wstring tmp = std::wstring(path) + L".tmp";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 4;
  DWORD wrote = 0;
  BOOL ok = WriteFile(f, record.data(), DWORD(record.size()), &wrote, nullptr);
  CloseHandle(f);
  if (!ok || !MoveFileExW(tmp.c_str(), path, MOVEFILE_REPLACE_EXISTING)) return 5;
  return 0;
}
