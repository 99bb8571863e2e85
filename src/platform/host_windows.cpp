#define WIN32_LEAN_AND_MEAN
// Winsock before windows.h, the IP helper after it: the order the system's headers need.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <psapi.h>
// clang-format on

#include <vector>

#include "base/strings.h"
#include "platform/host.h"
#include "platform/host_address.h"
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
      if (u->Address.lpSockaddr && SameAddress(a, u->Address.lpSockaddr)) return true;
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
    if (IsLoopbackAddress(a->ai_addr)) continue;
    if (adapters.empty()) adapters = adapterAddresses();
    local = isOwnAddress(a->ai_addr, adapters);
  }
  FreeAddrInfoW(found);
  return local;
}

std::string GreetingName(const std::string& peer) {
  // The DNS name with its domain, when the machine has one.
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (GetComputerNameExW(ComputerNameDnsFullyQualified, buf, &n)) {
    std::string full = Narrow(std::wstring_view(buf, n));
    if (IsQualifiedName(full)) return full;
  }
  std::string literal;
  if (winsockReady()) {
    // Our end of a route to the peer: a datagram socket "connected" sends nothing.
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOW* found = nullptr;
    if (GetAddrInfoW(Widen(TrimSpace(peer)).c_str(), L"25", &hints, &found) == 0) {
      for (ADDRINFOW* a = found; a && literal.empty(); a = a->ai_next) {
        SOCKET s = socket(a->ai_family, SOCK_DGRAM, 0);
        if (s == INVALID_SOCKET) continue;
        sockaddr_storage local{};
        int len = sizeof local;
        if (connect(s, a->ai_addr, int(a->ai_addrlen)) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
          literal = AddressLiteral(reinterpret_cast<sockaddr*>(&local));
        }
        closesocket(s);
      }
      FreeAddrInfoW(found);
    }
  }
  return literal.empty() ? "[127.0.0.1]" : literal;
}

std::int64_t PeakMemoryBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return std::int64_t(pmc.PeakWorkingSetSize);
}

}  // namespace tarnwell::platform
