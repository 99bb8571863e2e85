// The system's side of child processes: starting a program with its standard streams on pipe ends,
// ending it, waiting for it. process:: builds its Process (argv, input, cancellation) on these.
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
  // The arguments after argv[0] go onto the command line as they are, for a program that reads its line
  // itself (cmd.exe); the usual quoting would change what it sees. Windows only: argv is argv elsewhere.
  bool verbatimArgs = false;
  // No console window for a console program (Windows); nothing to hide elsewhere.
  bool hideWindow = false;
  // The child runs on after this program ends, outside any job this program or ownGroup would put it in
  // (Windows). Elsewhere its own process group already lets it outlive us.
  bool detached = false;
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

// Whether a program name names a file itself (it holds a folder separator, or on Windows a drive) rather
// than a program to look up on PATH.
bool IsProgramPath(const std::string& name);

// The files a program name may stand for, in the order they are tried: a path as it is, else the name in
// each PATH folder; on Windows each also with the PATHEXT extensions when it has none of them.
std::vector<std::string> ProgramCandidates(const std::string& name);

// A program and its arguments for something the system's shell runs.
struct ShellInvocation {
  std::string program;            // a full path, or a name looked up on PATH
  std::vector<std::string> args;  // after the program name
  bool verbatimArgs = false;      // see SpawnRequest
};
// The shell running one command line: /bin/sh -c on Linux, cmd.exe /D /S /C "line" on Windows.
ShellInvocation ShellCommand(const std::string& command);
// A script file (.bat, .cmd, .sh) with its arguments, through the shell that runs it.
ShellInvocation ScriptCommand(const std::string& path, const std::vector<std::string>& args);

// Starts a script file (.cmd on Windows, .sh elsewhere) that is to outlive this program: no console
// window, no standard streams, outside any job, never waited for, its handles let go at once. The shell is
// the system's own (cmd.exe of the system folder, not one ComSpec names or a search finds; /bin/sh) and it
// runs in the system folder ("/"), so no program the script names by its bare name can be picked up from
// the script's folder or ours.
Status StartDetachedScript(const std::string& path);

// This process's id.
ProcessId CurrentProcessId();

// Waits until at least one of files has something to read (or has reached its end, or failed). Answers
// one flag per file. Interrupted waits are retried.
Result<std::vector<bool>> WaitReadable(std::span<const File* const> files);

}  // namespace tarnwell::platform
