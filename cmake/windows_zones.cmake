# Writes OUT, the table from Windows time-zone names to IANA names, from CLDR's windowsZones.xml (IN, from
# Debian's unicode-cldr-core): the zone each Windows name stands for in the world at large (territory 001).
file(READ ${IN} xml)
string(REGEX MATCHALL "<mapZone other=\"[^\"]+\" territory=\"001\" type=\"[^\"]+\"/>" zones "${xml}")
set(rows "")
foreach(z IN LISTS zones)
  string(REGEX REPLACE ".*other=\"([^\"]+)\".*type=\"([^\"]+)\".*" "    {\"\\1\", \"\\2\"},\n" row "${z}")
  string(APPEND rows "${row}")
endforeach()
list(LENGTH zones n)
if(n LESS 100)
  message(FATAL_ERROR "${IN}: only ${n} zones found")
endif()
file(WRITE ${OUT}.tmp "// Generated from CLDR's windowsZones.xml by cmake/windows_zones.cmake.
#include <string_view>
#include <utility>

#include \"platform/timezone.h\"

namespace tarnwell::platform {

namespace {
constexpr std::pair<std::string_view, std::string_view> kZones[] = {
${rows}};
}  // namespace

std::string IanaZoneForWindows(std::string_view windowsName) {
  for (const auto& [win, iana] : kZones) {
    if (win == windowsName) return std::string(iana);
  }
  return {};
}

}  // namespace tarnwell::platform
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
