// Child processes started from an argument list (never a shell string), with pipes for their two
// outputs, extra environment variables and cancellation through a Context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/file.h"
#include "platform/process.h"

namespace tarnwell::process {

struct Command {
  std::string path{};               // program; looked up on PATH unless platform::IsProgramPath
  std::vector<std::string> args{};  // arguments after the program name
  std::map<std::string, std::string> env{};  // added to (or replacing in) the inherited environment
  std::string dir{};                // working folder; empty keeps ours
  bool pipeStdout = true;         // false: the child's output goes to /dev/null
  bool pipeStderr = true;
  bool mergeStderr = false;       // standard error joins standard output, in the order written
  bool hidden = false;            // set by HideConsole
  bool ownGroup = true;           // a process group of its own, so cancelling ends its children too
  // Standard input: given whole through a pipe (at most kMaxInput bytes: what a pipe holds unread), so a
  // secret never needs an argument or a file; without it, /dev/null.
  std::optional<std::string> input{};
  // Standard input: a pipe the caller writes through Process::Stdin() for as long as it needs, for data of
  // any size; not with `input`.
  bool pipeStdin = false;
  bool verbatimArgs = false;  // args go onto the command line as they are (see platform::ShellInvocation)
  bool detached = false;      // will run on alone after Detach: on Windows started outside any job
};
inline constexpr size_t kMaxInput = 60 * 1024;

// Every child of the program passes through here. There is no console window to hide on Linux;
// keeping the single entry point keeps that rule visible.
void HideConsole(Command& cmd);

class Process {
 public:
  // Starts cmd. When ctx ends, the child's whole process group is killed (SIGKILL).
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, Command cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  platform::ProcessId Pid() const { return pid_; }
  // Read ends of the pipes (not open when not piped, or once closed). Reading them to the end is the
  // caller's job.
  platform::File& Stdout() { return out_; }
  platform::File& Stderr() { return err_; }
  // The write end of the child's standard input (pipeStdin); closing it is the end of the input.
  platform::File& Stdin() { return in_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();
  // Reads both pipes to their ends as the child writes, handing each piece over with the pipe it came
  // from (true: standard output); closes them at the end.
  void ReadOutputs(const std::function<void(bool fromStdout, std::string_view chunk)>& onChunk);

  // Waits for the child. Errors: "exit status N", "signal: killed" and the like.
  Status Wait();
  // The exit code after Wait; -1 when the child ended by a signal.
  int ExitCode() const { return exitCode_; }
  // Lets the child run on alone: no cancellation, no kill at destruction; it is reaped in the background.
  void Detach();
  // The signal that ended the child after Wait; 0 when it exited on its own.
  int TermSignal() const { return termSignal_; }

 private:
  Process() = default;
  struct Pipes;
  static Result<Pipes> openPipes(const Command& cmd);
  void watchCancel(const Context& ctx);
  platform::ProcessId pid_ = -1;
  platform::File in_;
  platform::File out_;
  platform::File err_;
  int exitCode_ = -1;
  int termSignal_ = 0;
  bool waited_ = false;
  bool ownGroup_ = true;
  std::mutex mu_;
  bool reaped_ = false;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_{};
};

// Payload of a wait error for a child that exited with a non-zero code.
struct ExitError {
  int code;
};

struct Output {
  std::string out{};
  std::string err{};
  int exitCode = -1;
};

// Runs cmd to the end, collecting both outputs. The error is the wait error (output is kept).
Result<Output> Run(const Context& ctx, Command cmd, Output* partial = nullptr);

// The full path of an executable found on PATH, or an error.
Result<std::string> LookPath(const std::string& name);

}  // namespace tarnwell::process
