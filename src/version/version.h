// The version string and the build-time addresses of the update channel and the report service.
#pragma once

#include <string>

namespace tarnwell::version {

inline constexpr std::string_view kVersion = "1.3.1";
std::string DefaultUpdateBaseURL();
std::string DefaultMailReportURL();

}  // namespace tarnwell::version
