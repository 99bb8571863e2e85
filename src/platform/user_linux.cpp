/*
 * Takes the home folder from the passwd entry of the real user ID.
 */
#include <pwd.h>
#include <unistd.h>

#include "platform/user.h"

namespace tarnwell::platform {

std::string UserHomeDir() {
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace tarnwell::platform
