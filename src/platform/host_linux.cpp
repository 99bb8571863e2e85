#include <unistd.h>

#include "platform/host.h"

namespace tarnwell::platform {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace tarnwell::platform
