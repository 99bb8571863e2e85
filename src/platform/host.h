// This machine's name, as the system reports it (used in backup paths and reports).
#pragma once

#include <string>

namespace tarnwell::platform {

// Empty when the system does not tell.
std::string HostName();

}  // namespace tarnwell::platform
