#include "process/process.h"

#include <thread>

#include "base/strings.h"

namespace tarnwell::process {

void HideConsole(Command& cmd) { cmd.hidden = true; }

namespace {

// The inherited environment with cmd's variables added or put in place of the inherited ones.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (auto& kv : platform::CurrentEnvironment()) {
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.contains(kv.substr(0, eq))) continue;
    env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  for (const auto& cand : platform::ProgramCandidates(name)) {
    if (platform::IsExecutable(cand)) return cand;
  }
  if (platform::IsProgramPath(name)) return Failf("exec: {}: no such executable file", Quote(name));
  return Failf("exec: {}: executable file not found in $PATH", Quote(name));
}

// The pipes a command asks for; the child's ends are closed here once it has started.
struct Process::Pipes {
  std::optional<platform::PipeEnds> in, out, err;
};

Result<Process::Pipes> Process::openPipes(const Command& cmd) {
  Pipes p;
  auto open = [](std::optional<platform::PipeEnds>& into) -> Status {
    auto ends = platform::MakePipe();
    if (!ends) return Fail(ends.error().Wrap("pipe"));
    into = std::move(*ends);
    return Ok();
  };
  if (cmd.input) {
    if (auto st = open(p.in); !st) return Fail(st.error());
    // Written now, whole: the pipe keeps it until the child reads, and the end of input follows.
    if (auto st = p.in->write.WriteAll(*cmd.input); !st) return Fail(st.error().Wrap("write standard input"));
    (void)p.in->write.Close();
  } else if (cmd.pipeStdin) {
    if (auto st = open(p.in); !st) return Fail(st.error());
  }
  if (cmd.pipeStdout) {
    if (auto st = open(p.out); !st) return Fail(st.error());
  }
  if (cmd.pipeStderr && !cmd.mergeStderr) {
    if (auto st = open(p.err); !st) return Fail(st.error());
  }
  return p;
}

// When ctx ends, the child (and its group) is killed, unless it has been reaped: its id may be reused.
void Process::watchCancel(const Context& ctx) {
  onCancel_.emplace(ctx.Token(), std::function<void()>([this] {
                      std::lock_guard lock(mu_);
                      if (reaped_) return;
                      platform::KillProcess(pid_, ownGroup_);
                    }));
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, Command cmd) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto exe = LookPath(cmd.path);
  if (!exe) return Fail(exe.error());
  if (cmd.input && cmd.input->size() > kMaxInput) return Failf("input of {} bytes is too big", cmd.input->size());
  if (cmd.input && cmd.pipeStdin) return Fail(Error("standard input given whole and as a pipe"));
  auto pipes = openPipes(cmd);
  if (!pipes) return Fail(pipes.error());

  platform::SpawnRequest req{.exe = *exe, .argv = {cmd.path}, .env = buildEnv(cmd.env), .dir = cmd.dir};
  req.argv.insert(req.argv.end(), cmd.args.begin(), cmd.args.end());
  if (pipes->in) req.stdinFrom = &pipes->in->read;
  if (pipes->out) req.stdoutTo = &pipes->out->write;
  if (cmd.mergeStderr && cmd.pipeStdout) {
    req.stderrTo = &pipes->out->write;
  } else if (pipes->err) {
    req.stderrTo = &pipes->err->write;
  }
  req.ownGroup = cmd.ownGroup;
  req.verbatimArgs = cmd.verbatimArgs;
  req.hideWindow = cmd.hidden;
  req.detached = cmd.detached;
  auto pid = platform::SpawnProcess(req);
  if (!pid) return Fail(pid.error().Wrapf("fork/exec {}", *exe));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = *pid;
  if (pipes->out) p->out_ = std::move(pipes->out->read);
  if (pipes->err) p->err_ = std::move(pipes->err->read);
  if (cmd.pipeStdin) p->in_ = std::move(pipes->in->write);
  p->ownGroup_ = cmd.ownGroup;
  p->watchCancel(ctx);
  return p;  // the child's pipe ends close with pipes
}

void Process::CloseStdin() { (void)in_.Close(); }
void Process::CloseStdout() { (void)out_.Close(); }
void Process::CloseStderr() { (void)err_.Close(); }

void Process::ReadOutputs(const std::function<void(bool fromStdout, std::string_view chunk)>& onChunk) {
  char buf[65536];
  while (out_.IsOpen() || err_.IsOpen()) {
    std::vector<platform::File*> open;
    if (out_.IsOpen()) open.push_back(&out_);
    if (err_.IsOpen()) open.push_back(&err_);
    std::vector<const platform::File*> watched(open.begin(), open.end());
    auto ready = platform::WaitReadable(watched);
    if (!ready) break;
    for (size_t i = 0; i < open.size(); ++i) {
      if (!(*ready)[i]) continue;
      auto n = open[i]->Read(buf);
      if (!n || *n == 0) {
        (void)open[i]->Close();
        continue;
      }
      onChunk(open[i] == &out_, std::string_view(buf, *n));
    }
  }
}

Status Process::Wait() {
  if (waited_) return Fail(Error("exec: Wait was already called"));
  waited_ = true;
  // Wait without reaping first, so the cancel callback can never signal a reused pid.
  platform::WaitEnded(pid_);
  platform::ExitState st;
  {
    std::lock_guard lock(mu_);
    st = platform::Reap(pid_);
    reaped_ = true;
  }
  onCancel_.reset();
  if (st.exited) {
    exitCode_ = st.code;
    if (exitCode_ == 0) return Ok();
    return Fail(Error::Format("exit status {}", exitCode_).With(ExitError{exitCode_}));
  }
  exitCode_ = -1;
  if (st.signal != 0) {
    termSignal_ = st.signal;
    return Failf("signal: {}", st.signalName);
  }
  return Fail(Error("exit status unknown"));
}

void Process::Detach() {
  onCancel_.reset();
  waited_ = true;
  CloseStdin();
  CloseStdout();
  CloseStderr();
  std::thread([pid = pid_] { (void)platform::Reap(pid); }).detach();
}

Process::~Process() {
  if (!waited_ && pid_ > 0) {
    platform::KillProcess(pid_, ownGroup_);
    (void)Wait();
  }
  onCancel_.reset();
  CloseStdin();
  CloseStdout();
  CloseStderr();
}

Result<Output> Run(const Context& ctx, Command cmd, Output* partial) {
  auto p = Process::Start(ctx, std::move(cmd));
  if (!p) return Fail(p.error());
  Output o;
  (*p)->ReadOutputs([&](bool fromStdout, std::string_view chunk) { (fromStdout ? o.out : o.err).append(chunk); });
  auto st = (*p)->Wait();
  o.exitCode = (*p)->ExitCode();
  if (!st) {
    if (partial) *partial = std::move(o);
    return Fail(st.error());
  }
  return o;
}

}  // namespace tarnwell::process
