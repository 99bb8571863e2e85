#define WIN32_LEAN_AND_MEAN
// Winsock before windows.h, the IP helper after it: the order the system's headers need.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <psapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "base/strings.h"
#include "platform/host.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

namespace {

// Winsock is started once for the process and left running: other parts (HTTP, the page bridge) use it too.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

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

// The unicast addresses of every interface of this machine; empty when the system does not tell.
std::vector<char> adapterAddresses() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<char> buf;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.assign(size, 0);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  return {};
}

bool isOwnAddress(const sockaddr* a, const std::vector<char>& adapters) {
  if (adapters.empty()) return false;
  for (auto* ad = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(adapters.data()); ad; ad = ad->Next) {
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      if (u->Address.lpSockaddr && sameAddress(a, u->Address.lpSockaddr)) return true;
    }
  }
  return false;
}

}  // namespace

// GetAddrInfoW answers numbers and "localhost" by itself; other names go to the system's resolver.
Result<bool> IsThisMachine(const std::string& host) {
  std::string h = TrimSpace(host);
  if (h.empty()) h = "localhost";
  if (!winsockReady())
    return Failf("o nome {} não foi resolvido: {}", Quote(h), SystemMessage(WSAGetLastError()));
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  if (int rc = GetAddrInfoW(Widen(h).c_str(), nullptr, &hints, &found); rc != 0) {
    return Failf("o nome {} não foi resolvido: {}", Quote(h), SystemMessage(DWORD(rc)));
  }
  std::vector<char> adapters;
  bool local = found != nullptr;
  for (ADDRINFOW* a = found; a && local; a = a->ai_next) {
    if (isLoopback(a->ai_addr)) continue;
    if (adapters.empty()) adapters = adapterAddresses();
    local = isOwnAddress(a->ai_addr, adapters);
  }
  FreeAddrInfoW(found);
  return local;
}

std::int64_t PeakMemoryBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return std::int64_t(pmc.PeakWorkingSetSize);
}

}  // namespace tarnwell::platform
