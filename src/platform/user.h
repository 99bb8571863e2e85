// Facts about the user this program runs as, from the system's user database.
#pragma once

#include <string>

namespace tarnwell::platform {

// The home folder the user database gives for this user (not $HOME); empty when it has none.
std::string UserHomeDir();

}  // namespace tarnwell::platform
