#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/strings.h"
#include "platform/host.h"

namespace tarnwell::platform {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

bool isLoopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

Result<bool> IsThisMachine(const std::string& host) {
  std::string h = TrimSpace(host);
  if (h.empty()) h = "localhost";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &found); rc != 0) {
    return Failf("o nome {} não foi resolvido: {}", Quote(h), ::gai_strerror(rc));
  }
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) ifs = nullptr;
  bool local = found != nullptr;
  for (addrinfo* a = found; a && local; a = a->ai_next) {
    bool mine = isLoopback(a->ai_addr);
    for (ifaddrs* i = ifs; i && !mine; i = i->ifa_next) {
      if (i->ifa_addr && sameAddress(a->ai_addr, i->ifa_addr)) mine = true;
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
