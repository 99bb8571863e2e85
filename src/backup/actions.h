// Steps a job runs before and after its backup: end a program, start a program, or run a shell command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "process/process.h"

namespace tarnwell::backup {

class RunLog;

struct ActionContext {
  std::string job_id;
  std::string job_name;
  std::string run_id;
  std::string status;
  std::string remote_key;
  std::string local_path;
};

// Runs the enabled actions in order, writing a section of the run log; returns the first failure
// ("label: error"), or the context's error when a wait was cut short.
Status RunActions(const Context& ctx, const std::vector<config::BackupAction>& actions, const std::string& phase,
                  RunLog& log, bool stopOnError, const ActionContext& ac);

std::string actionLabel(const config::BackupAction& a);
// Output text and error of one action.
struct ActionOutput {
  std::string output;
  Status status;
};
ActionOutput runOneAction(const Context& ctx, const config::BackupAction& a, const ActionContext& ac);
ActionOutput runShellCommand(const Context& ctx, const std::string& command, const ActionContext& ac);
ActionOutput killApp(const Context& ctx, const std::string& name);
ActionOutput startApp(const Context& ctx, const std::string& path, const std::string& arguments);
process::Command buildStartCmd(const std::string& path, const std::vector<std::string>& args);
std::vector<std::string> splitArgs(const std::string& text);
bool processAlreadyGone(const Error& err, const std::string& output);
bool isGoneKillMessage(const std::string& output);
std::string foldASCII(const std::string& text);

}  // namespace tarnwell::backup
