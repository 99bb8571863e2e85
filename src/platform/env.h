// The process's environment variables as UTF-8 text. On Windows std::getenv gives them in the ANSI code
// page, so an APPDATA under a user named "João" would name a folder that does not exist.
#pragma once

#include <string>

namespace tarnwell::platform {

// The variable's value; "" when it is not set (an empty value and a missing one are alike).
std::string Getenv(const std::string& name);

}  // namespace tarnwell::platform
