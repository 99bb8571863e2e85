#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/env.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

std::string Getenv(const std::string& name) {
  std::wstring wname = Widen(name);
  std::wstring v(256, L'\0');
  // The size asked for includes the terminator; another thread may grow the value between two calls.
  for (;;) {
    DWORD n = GetEnvironmentVariableW(wname.c_str(), v.data(), DWORD(v.size()));
    if (n == 0) return "";
    if (n < v.size()) return Narrow(std::wstring_view(v.data(), n));
    v.assign(n, L'\0');
  }
}

}  // namespace tarnwell::platform
