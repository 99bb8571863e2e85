#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "platform/module.h"
#include "platform/timezone.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

void UseProgramTimeZones() {
  // The C runtime's own environment is what the zone library reads, so it is set there (_putenv_s).
  if (!isSet("TZDIR")) {
    std::error_code ec;
    auto dir = std::filesystem::path(Widen(ProgramDir())) / L"zoneinfo";
    if (std::filesystem::is_directory(dir, ec)) _putenv_s("TZDIR", dir.string().c_str());
  }
  // TZ would change the C runtime's own idea of local time too; LOCALTIME is read by the zone library alone.
  if (isSet("TZ") || isSet("LOCALTIME")) return;
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return;
  std::string name = IanaZoneForWindows(Narrow(info.TimeZoneKeyName));
  if (!name.empty()) _putenv_s("LOCALTIME", name.c_str());
}

}  // namespace tarnwell::platform
