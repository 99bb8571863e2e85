// The system's side of child processes: starting a program with its standard streams on pipe ends,
// ending it, waiting for it. execwin builds its Process (argv, input, cancellation) on these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace tarnwell::platform {

// A running (or ended, not yet reaped) child's id.
using ProcessId = std::int64_t;

struct SpawnRequest {
  std::string exe{};                // the program's full path
  std::vector<std::string> argv{};  // argv[0] first
  std::vector<std::string> env{};   // the child's whole environment, "NAME=value"
  std::string dir{};                // working folder; empty keeps ours
  // The child's standard streams; nullptr is the null device. stderrTo may be the same as stdoutTo.
  const File* stdinFrom = nullptr;
  const File* stdoutTo = nullptr;
  const File* stderrTo = nullptr;
  // A process group of its own, so that KillProcess with group ends its children too.
  bool ownGroup = true;
};

// Starts the program. The child starts with no blocked signals and default handling of the ones a
// program usually changes, whatever this process does with them.
Result<ProcessId> SpawnProcess(const SpawnRequest& req);

// Ends the child at once; with group, every process of the group it leads too.
void KillProcess(ProcessId pid, bool group);

// Blocks until the child has ended, without reaping it: its id cannot be reused until Reap.
void WaitEnded(ProcessId pid);

struct ExitState {
  bool exited = false;  // it returned or called exit; code is set
  int code = -1;
  int signal = 0;          // the signal that ended it; 0 when it exited on its own
  std::string signalName;  // the system's name for signal, in lower case ("killed")
};
// Waits for the child (when it has not ended yet) and frees its id.
ExitState Reap(ProcessId pid);

// This process's environment, "NAME=value" each.
std::vector<std::string> CurrentEnvironment();

// Waits until at least one of files has something to read (or has reached its end, or failed). Answers
// one flag per file. Interrupted waits are retried.
Result<std::vector<bool>> WaitReadable(std::span<const File* const> files);

}  // namespace tarnwell::platform
