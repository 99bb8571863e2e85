// This machine's name and addresses, as the system reports them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// Empty when the system does not tell.
std::string HostName();

// Whether host names this machine: every address it resolves to is a loopback address or one of this
// machine's own interfaces. A name that does not resolve is an error. Numbers and names the system knows
// locally are answered without the network; any other name asks the system's resolver.
Result<bool> IsThisMachine(const std::string& host);

// How this machine names itself to a server it talks to (an SMTP greeting): its fully qualified name
// when it has one, else the address literal of its end of the route to peer ("[192.0.2.7]",
// "[IPv6:2001:db8::7]"), so servers that refuse a bare short name accept it.
std::string GreetingName(const std::string& peer);

// The most memory this process has held resident since it started, in bytes; 0 when the system does not say.
std::int64_t PeakMemoryBytes();

}  // namespace tarnwell::platform
