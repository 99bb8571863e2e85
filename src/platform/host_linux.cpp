/*
 * Answers the host questions through the C library and getrusage. IsThisMachine resolves the name,
 * then holds each address found against loopback and the interface list until one is foreign.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "base/strings.h"
#include "platform/host.h"
#include "platform/host_address.h"

namespace tarnwell::platform {

std::string HostName() {
  char buf[256] = {};
  // The last byte stays zero, so a truncated name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<bool> IsThisMachine(const std::string& host) {
  std::string h = TrimSpace(host);
  if (h.empty()) h = "localhost";
  addrinfo hints{};
  // One socket type keeps each address from being listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &found); rc != 0) {
    return Failf("o nome {} não foi resolvido: {}", Quote(h), ::gai_strerror(rc));
  }
  ifaddrs* ifs = nullptr;
  // Without the interface list, loopback addresses alone can match.
  if (::getifaddrs(&ifs) != 0) ifs = nullptr;
  bool local = found != nullptr;
  for (addrinfo* a = found; a && local; a = a->ai_next) {
    bool mine = IsLoopbackAddress(a->ai_addr);
    for (ifaddrs* i = ifs; i && !mine; i = i->ifa_next) {
      // An interface may have no address.
      if (i->ifa_addr && SameAddress(a->ai_addr, i->ifa_addr)) mine = true;
    }
    local = mine;
  }
  if (ifs) ::freeifaddrs(ifs);
  ::freeaddrinfo(found);
  return local;
}

std::int64_t PeakMemoryBytes() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return std::int64_t(u.ru_maxrss) * 1024;  // reported in KiB
}

}  // namespace tarnwell::platform
