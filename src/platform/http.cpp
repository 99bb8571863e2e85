/*
 * Plain http passes for two exact loopback names, so the host must already be lower case.
 */
#include "platform/http.h"

namespace tarnwell::platform {

bool IsLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

bool IsSecureOrLoopback(const URLParts& u) {
  return u.scheme == "https" || (u.scheme == "http" && IsLoopbackHost(u.host));
}

}  // namespace tarnwell::platform
