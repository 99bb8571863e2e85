// How gbak reaches the database for a backup: the server writes the .fbk itself through its service manager
// (no database pages cross a socket) into a pipe that this program reads into the .fbk, or gbak reads the
// database over the network and writes the .fbk itself. Through the pipe the backup stops with the run: the
// server's next write fails once the reader is gone, where a file it wrote would be finished regardless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwell::backup {

struct GbakRoute {
  bool service_manager = false;
  std::string pipe_path;          // service manager: the pipe the server writes, in the folder shared with it
  std::uint32_t server_group = 0;  // and the server's group, which the pipe is given
  std::string why;                // one sentence for the run log
  std::string passed_over;        // why the folders tried (before this one) would not do
};

// The route for a connection under the job's setting ("auto", "on", "off"; empty is "auto"). The service
// manager needs the server on this machine (by name resolution) and a folder under one of roots (the
// staging folder, the service's runtime folder, then the shared temporary one) that the server's account
// can reach and that is not this process's private view; the folder is made this user's, shared with the
// server's group alone (01770). "auto" takes the network when any of that is
// missing; "on" fails instead, saying why. pipeName names the pipe in that folder.
Result<GbakRoute> ChooseRoute(const config::FirebirdProfile& conn, const std::string& mode,
                              const std::vector<std::string>& roots, const std::string& pipeName);

// The network route, with why it was taken.
inline GbakRoute NetworkRoute(std::string why) {
  GbakRoute r;
  r.why = std::move(why);
  return r;
}

// Whether gbak's output says the server could not create the backup file.
bool ServerCouldNotWrite(std::string_view gbakOutput);

}  // namespace tarnwell::backup
