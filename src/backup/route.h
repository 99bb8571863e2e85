// How gbak reaches the database for a backup: the server writes the .fbk itself through its service manager
// (no database pages cross a socket), or gbak reads the database over the network and writes the .fbk here.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tarnwell::backup {

struct GbakRoute {
  bool service_manager = false;
  std::string fbk_path;  // where the .fbk is written: the private one, or the folder shared with the server
  std::string why;       // one sentence for the run log
};

// The route for a connection under the job's setting ("auto", "on", "off"; empty is "auto"). The service
// manager needs the server on this machine (by name resolution) and a folder under stagingRoot, or else
// under the shared temporary folder, that the server's account can reach; the folder is made this user's,
// shared with the server's group alone (0770). "auto" takes the network when any of that is missing; "on"
// fails instead, saying why. privateFbk: the .fbk's path for the network route; its name is kept.
Result<GbakRoute> ChooseRoute(const config::FirebirdProfile& conn, const std::string& mode,
                              const std::string& stagingRoot, const std::string& privateFbk);

// Whether gbak's output says the server could not create the backup file.
bool ServerCouldNotWrite(std::string_view gbakOutput);

}  // namespace tarnwell::backup
