// Comparing socket addresses, for the host facility of both systems. The caller has the system's socket
// headers included already (sockaddr comes from them).
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::platform {

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool IsLoopbackAddress(const struct sockaddr* a);
// The same IPv4 or IPv6 address, ports aside.
bool SameAddress(const struct sockaddr* a, const struct sockaddr* b);
// A greeting's address literal: "[192.0.2.7]" or "[IPv6:2001:db8::7]"; "" for another family.
std::string AddressLiteral(const struct sockaddr* a);
// A name with a domain that is not one of the loopback names ("localhost.localdomain").
bool IsQualifiedName(std::string_view name);

}  // namespace tarnwell::platform
