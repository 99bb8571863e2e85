// Where the time-zone rules come from. Linux has them (/usr/share/zoneinfo) and names the user's zone
// itself. Windows has neither in the form the scheduler reads: the program carries the rules in a
// zoneinfo folder beside its executable and names the user's zone from the system's setting.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::platform {

// Once at start, before a time zone is loaded. What the user set (TZ, TZDIR, LOCALTIME) is kept.
void UseProgramTimeZones();

// The IANA name of a Windows time zone ("E. South America Standard Time" → "America/Sao_Paulo"); empty
// when unknown. On every system, so the table can be checked anywhere.
std::string IanaZoneForWindows(std::string_view windowsName);

}  // namespace tarnwell::platform
