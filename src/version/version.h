// The version string and the build-time addresses of the update channel and the report service.
#pragma once

#include <string>

namespace tarnwell::version {

// The one place the version is written: CMake reads it from this line for the project and the package.
inline constexpr std::string_view kVersion = "1.3.1";
std::string DefaultUpdateBaseURL();
std::string DefaultMailReportURL();

}  // namespace tarnwell::version
