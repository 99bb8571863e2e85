// The data folder's control channel: a terminal (root, or the folder's own account) asks the process that
// schedules this folder — the agent of a server — to run a job, check or restore a copy now, in its run
// slot, and follows the progress; Ctrl-C there cancels it here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backup/recorder.h"
#include "base/context.h"
#include "restore/restore.h"

namespace tarnwell::platform {
class ControlServer;
}

namespace tarnwell::app {

class Service;

// A run asked for a job the configuration does not have: the command line's mistake (exit 2), not a
// failed backup.
struct UnknownJob {};

// Where the channel listens: in the data folder, which is the account's own (0700).
std::string ControlSocketPath();

// What a terminal asks for: "run" (id: the job), "verify" and "deep" (id: the run; password for a ZIP
// copy), "restore" (id: the run; options).
struct AgentRequest {
  std::string op;
  std::string id;
  std::string password;
  restore::Options restore;
};

// Serves the channel for svc while it lives (the caller holds the data folder's scheduler).
Result<std::unique_ptr<platform::ControlServer>> ServeControl(Service& svc);

// Asks the process that schedules this data folder; nullopt when none listens (the caller then works
// here). connected is called once the request is taken; progress as the work reports it; ctx ending
// (Ctrl-C) cancels the work there.
std::optional<backup::RunOutcome> AskAgent(const Context& ctx, const AgentRequest& req,
                                           const std::function<void()>& connected,
                                           const backup::ProgressFunc& progress);

}  // namespace tarnwell::app
