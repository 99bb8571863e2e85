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

std::string GreetingName(const std::string& peer) {
  std::string host = HostName();
  if (!host.empty()) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
      std::string canon = found && found->ai_canonname ? found->ai_canonname : "";
      ::freeaddrinfo(found);
      if (IsQualifiedName(canon)) return canon;
    }
    if (IsQualifiedName(host)) return host;
  }
  // Our end of a route to the peer: a datagram socket "connected" sends nothing.
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string literal;
  if (::getaddrinfo(TrimSpace(peer).c_str(), "25", &hints, &found) == 0) {
    for (addrinfo* a = found; a && literal.empty(); a = a->ai_next) {
      int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        literal = AddressLiteral(reinterpret_cast<sockaddr*>(&local));
      }
      ::close(fd);
    }
    ::freeaddrinfo(found);
  }
  return literal.empty() ? "[127.0.0.1]" : literal;
}

std::int64_t PeakMemoryBytes() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return std::int64_t(u.ru_maxrss) * 1024;  // reported in KiB
}

}  // namespace tarnwell::platform
