#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/module.h"
#include "platform/timezone.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The zone library reads TZDIR and opens its files by narrow name, in the ANSI code page. A folder that
// code page cannot spell goes by its short (8.3) name; "" when it has none.
std::string ansiPath(const std::wstring& path) {
  auto ansi = [](const std::wstring& w) -> std::string {
    // With UTF-8 as the code page (a Windows 10+ option) every name can be spelled.
    if (GetACP() == CP_UTF8) return Narrow(w);
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (n <= 0 || lossy) return "";
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
  };
  if (auto a = ansi(path); !a.empty()) return a;
  DWORD n = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring shortPath(n, L'\0');
  n = GetShortPathNameW(path.c_str(), shortPath.data(), n);
  shortPath.resize(n);
  return ansi(shortPath);
}

}  // namespace

void UseProgramTimeZones() {
  // The C runtime's own environment is what the zone library reads, so it is set there (_putenv_s).
  if (!isSet("TZDIR")) {
    std::error_code ec;
    auto dir = std::filesystem::path(Widen(ProgramDir())) / L"zoneinfo";
    if (std::filesystem::is_directory(dir, ec)) {
      if (auto a = ansiPath(dir.wstring()); !a.empty()) _putenv_s("TZDIR", a.c_str());
    }
  }
  // TZ would change the C runtime's own idea of local time too; LOCALTIME is read by the zone library alone.
  if (isSet("TZ") || isSet("LOCALTIME")) return;
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return;
  std::string name = IanaZoneForWindows(Narrow(info.TimeZoneKeyName));
  if (!name.empty()) _putenv_s("LOCALTIME", name.c_str());
}

}  // namespace tarnwell::platform
