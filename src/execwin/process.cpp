/*
 * Starts child programs with posix_spawn, collects their output through pipes and kills them when
 * a context is cancelled. Run drives the whole path: Start sets up pipes, environment and signal
 * state, a poll loop drains both outputs, then Wait collects the exit status. A started Process
 * ends in Wait, Detach or its destructor, which kills a child nobody waited for. The cancel
 * callback and Wait share reaped_ under mu_, so a kill goes only to a pid this child still holds.
 */
#include "execwin/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "base/strings.h"

extern char** environ;

namespace tarnwell::execwin {

void HideConsole(Command& cmd) { cmd.hidden = true; }

namespace {

bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The child gets this process's environment with extra laid over it. An inherited variable that
// extra also names is dropped first, so the name appears once; an empty value in extra still sets
// the variable, to nothing, instead of removing it.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && extra.contains(std::string(kv.substr(0, eq)))) continue;
    env.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The pointers lead into v's own strings, so v must stay alive and unchanged until posix_spawn has
// returned. The closing null marks the end of argv and of the environment.
std::vector<char*> cArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Failf("exec: {}: no such executable file", Quote(name));
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ":")) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutable(cand)) return cand;
  }
  return Failf("exec: {}: executable file not found in $PATH", Quote(name));
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, Command cmd) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto exe = LookPath(cmd.path);
  if (!exe) return Fail(exe.error());

  // The input is written in full before the child exists, when nobody reads yet: more than the
  // pipe can buffer would block that write for good.
  if (cmd.input && cmd.input->size() > kMaxInput) return Failf("input of {} bytes is too big", cmd.input->size());
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((cmd.input && ::pipe2(inPipe, O_CLOEXEC) != 0) || (cmd.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (cmd.pipeStderr && !cmd.mergeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Fail(ErrnoError(e).Wrap("pipe"));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.input) {
    // Written now, whole: the pipe keeps it until the child reads, and the end of input follows.
    std::string_view rest = *cmd.input;
    while (!rest.empty()) {
      ssize_t n = ::write(inPipe[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        closeAll();
        posix_spawn_file_actions_destroy(&fa);
        return Fail(ErrnoError(e).Wrap("write standard input"));
      }
      rest.remove_prefix(size_t(n));
    }
    ::close(inPipe[1]);
    inPipe[1] = -1;
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (cmd.pipeStdout) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (cmd.mergeStderr && cmd.pipeStdout) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  } else if (cmd.pipeStderr) {
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals carry over through exec, so the child is given an empty mask and
  // the default handling of the signals listed below, whatever this process does with them.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid_) reach
  // its descendants. It counts only together with the SETPGROUP flag.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&def, s);
  posix_spawnattr_setsigdefault(&attr, &def);

  std::vector<std::string> argv{cmd.path};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto envs = buildEnv(cmd.env);
  auto cargv = cArray(argv);
  auto cenv = cArray(envs);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    closeAll();
    return Fail(ErrnoError(rc).Wrapf("fork/exec {}", *exe));
  }
  // While this process held a write end open, reading the output would never come to its end, even
  // after the child exits.
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_ = outPipe[0];
  p->err_ = errPipe[0];
  p->ownGroup_ = cmd.ownGroup;
  Process* raw = p.get();
  p->onCancel_.emplace(ctx.Token(), std::function<void()>([raw] {
                         std::lock_guard lock(raw->mu_);
                         if (raw->reaped_) return;
                         if (raw->ownGroup_) ::kill(-raw->pid_, SIGKILL);
                         ::kill(raw->pid_, SIGKILL);
                       }));
  return p;
}

void Process::CloseStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}
void Process::CloseStderr() {
  if (err_ >= 0) ::close(err_);
  err_ = -1;
}

Status Process::Wait() {
  if (waited_) return Fail(Error("exec: Wait was already called"));
  waited_ = true;
  // Wait without reaping first, so the cancel callback can never signal a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    // The long wait above runs without mu_, so a cancel can still take the lock and kill the
    // child. By now the child has ended, so waitpid returns at once and the lock is held only
    // briefly.
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  onCancel_.reset();
  if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
    if (exitCode_ == 0) return Ok();
    return Fail(Error::Format("exit status {}", exitCode_).With(ExitError{exitCode_}));
  }
  // A child ended by a signal has no exit code, so it is reported as -1; SIGKILL gives the text
  // "signal: killed".
  exitCode_ = -1;
  if (WIFSIGNALED(status)) {
    termSignal_ = WTERMSIG(status);
    std::string name = ToLowerASCII(::strsignal(WTERMSIG(status)));
    return Failf("signal: {}", name);
  }
  return Fail(Error("exit status unknown"));
}

// Lets the child outlive this object: with waited_ set, the destructor neither kills nor waits.
// The thread holds only the pid, not the object, and reaps the child when it ends, so no zombie
// stays behind.
void Process::Detach() {
  onCancel_.reset();
  waited_ = true;
  CloseStdout();
  CloseStderr();
  std::thread([pid = pid_] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Process::~Process() {
  if (!waited_ && pid_ > 0) {
    if (ownGroup_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  onCancel_.reset();
  CloseStdout();
  CloseStderr();
}

Result<Output> Run(const Context& ctx, Command cmd, Output* partial) {
  auto p = Process::Start(ctx, std::move(cmd));
  if (!p) return Fail(p.error());
  Output o;
  std::vector<pollfd> fds;
  char buf[65536];
  while (true) {
    // Rebuilt on each turn because a closed stream has descriptor -1 and drops out. Wait comes
    // only after both outputs have ended: a child blocked on a full pipe would never exit.
    fds.clear();
    if ((*p)->StdoutFd() >= 0) fds.push_back({(*p)->StdoutFd(), POLLIN, 0});
    if ((*p)->StderrFd() >= 0) fds.push_back({(*p)->StderrFd(), POLLIN, 0});
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& f : fds) {
      if (!f.revents) continue;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      bool isOut = f.fd == (*p)->StdoutFd();
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        isOut ? (*p)->CloseStdout() : (*p)->CloseStderr();
        continue;
      }
      (isOut ? o.out : o.err).append(buf, static_cast<size_t>(n));
    }
  }
  auto st = (*p)->Wait();
  o.exitCode = (*p)->ExitCode();
  // A non-zero exit or a signal still hands over what was printed, through partial. When Start
  // fails, partial is left untouched.
  if (!st) {
    if (partial) *partial = std::move(o);
    return Fail(st.error());
  }
  return o;
}

}  // namespace tarnwell::execwin
