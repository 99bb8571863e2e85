// Comparing socket addresses, for the host facility of both systems. The caller has the system's socket
// headers included already (sockaddr comes from them).
#pragma once

namespace tarnwell::platform {

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool IsLoopbackAddress(const struct sockaddr* a);
// The same IPv4 or IPv6 address, ports aside.
bool SameAddress(const struct sockaddr* a, const struct sockaddr* b);

}  // namespace tarnwell::platform
