// What a gbak command line needs from a connection: the connection string, the program and the password.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwell::firebird {

// The account Firebird's server runs as on this system (its packages make it); a backup through the service
// manager is written as this account.
inline constexpr std::string_view kServerAccount = "firebird";

// "host/port:database": host as written (or "localhost"), port (or 3050), database trimmed.
std::string DSN(const config::FirebirdProfile& p);

// A database on a server, as gbak and isql name it: "host/port:path" or "host:path".
struct ServerPath {
  std::string host;
  int64_t port = 3050;
  std::string path;
};
// The server form, or nothing for a file path of this machine (including a Windows "C:\\…").
std::optional<ServerPath> ParseServerPath(std::string_view s);
std::string DSN(const ServerPath& p);
// Whether a connection reaches the server p names (host without regard to case, default port 3050).
bool SameServer(const config::FirebirdProfile& c, const ServerPath& p);

// The gbak to run: the configured path, else PATH, else the usual install folders. Fails with a UserError.
Result<std::string> ResolveGbak(const config::FirebirdProfile& p);
// The same search with another list of install folders.
Result<std::string> resolveGbakWith(const config::FirebirdProfile& p, const std::vector<std::string>& fixed);
// Where Firebird installs gbak, newest version first; the Windows folders, then the Linux ones.
const std::vector<std::string>& defaultGbakPaths();

// The connection's password from the secret store, read on every call. Fails with a UserError.
Result<std::string> Password(const config::FirebirdProfile& p);

}  // namespace tarnwell::firebird
