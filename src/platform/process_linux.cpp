#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/process.h"

extern char** environ;

namespace tarnwell::platform {

namespace {

int fdOf(const File* f) {
  return static_cast<int>(f->Native());
}

// The pointers borrow from v, so v must stay alive and unchanged while the result is used; the
// closing null marks the end for exec.
std::vector<char*> cArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's standard streams and working folder, set up between fork and exec.
void setStreams(posix_spawn_file_actions_t* fa, const SpawnRequest& req) {
  if (req.stdinFrom) {
    posix_spawn_file_actions_adddup2(fa, fdOf(req.stdinFrom), 0);
  } else {
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (req.stdoutTo) {
    posix_spawn_file_actions_adddup2(fa, fdOf(req.stdoutTo), 1);
  } else {
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (req.stderrTo) {
    posix_spawn_file_actions_adddup2(fa, fdOf(req.stderrTo), 2);
  } else {
    posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Runs before exec, so a relative exe is looked up from this folder.
  if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, req.dir.c_str());
}

// No blocked signals, and default handling of those a parent commonly ignores or catches.
void setSignals(posix_spawnattr_t* attr, bool ownGroup) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(attr, flags);
  // Group 0 makes the child leader of a group numbered like its pid, which KillProcess relies on;
  // it counts only with the SETPGROUP flag.
  posix_spawnattr_setpgroup(attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  sigset_t def;
  sigemptyset(&def);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&def, s);
  posix_spawnattr_setsigdefault(attr, &def);
}

}  // namespace

Result<ProcessId> SpawnProcess(const SpawnRequest& req) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  setStreams(&fa, req);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  setSignals(&attr, req.ownGroup);

  std::vector<std::string> argv = req.argv;
  std::vector<std::string> env = req.env;
  auto cargv = cArray(argv);
  auto cenv = cArray(env);
  pid_t pid = -1;
  int rc;
  {
    // Every child starts with a umask of 077: what gbak and the actions write (a copy of a database, say)
    // is this user's alone unless they widen it themselves. posix_spawn has no umask of its own, so the
    // process's is lent for the call; the lock keeps two spawns from restoring each other's value. Files
    // made meanwhile by other threads come out more private, never less.
    static std::mutex spawnMu;
    std::lock_guard lock(spawnMu);
    mode_t old = ::umask(077);
    rc = ::posix_spawn(&pid, req.exe.c_str(), &fa, &attr, cargv.data(), cenv.data());
    ::umask(old);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError(rc));
  return ProcessId(pid);
}

void KillProcess(ProcessId pid, bool group) {
  // A negative pid addresses the whole group, so group needs a child started with ownGroup.
  if (group) ::kill(-pid_t(pid), SIGKILL);
  ::kill(pid_t(pid), SIGKILL);
}

void WaitEnded(ProcessId pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

ExitState Reap(ProcessId pid) {
  int status = 0;
  while (::waitpid(pid_t(pid), &status, 0) < 0 && errno == EINTR) {
  }
  ExitState s;
  // exit(3) gives code 3; SIGKILL gives signal 9, "killed", and leaves code at -1.
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.signalName = ToLowerASCII(::strsignal(s.signal));
  }
  return s;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool IsProgramPath(const std::string& name) {
  return name.find('/') != std::string::npos;
}

std::vector<std::string> ProgramCandidates(const std::string& name) {
  if (IsProgramPath(name)) return {name};
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ":")) {
    // An empty PATH entry means the current folder: for "ls" it gives "./ls".
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
  }
  return out;
}

ShellInvocation ShellCommand(const std::string& command) {
  return {.program = "/bin/sh", .args = {"-c", command}};
}

ShellInvocation ScriptCommand(const std::string& path, const std::vector<std::string>& args) {
  // sh reads the script itself, so it needs no execute permission and its #! line is not used.
  ShellInvocation s{.program = "/bin/sh", .args = {path}};
  s.args.insert(s.args.end(), args.begin(), args.end());
  return s;
}

Status StartDetachedScript(const std::string& path) {
  SpawnRequest req{.exe = "/bin/sh", .argv = {"sh", path}, .env = CurrentEnvironment(), .dir = "/"};
  req.detached = true;
  auto pid = SpawnProcess(req);
  if (!pid) return Fail(pid.error().Wrapf("{}", req.exe));
  // Nobody waits for it: it is reaped when it ends, so it leaves no zombie behind while we live.
  std::thread([p = *pid] { (void)Reap(p); }).detach();
  return Ok();
}

ProcessId CurrentProcessId() {
  return ProcessId(::getpid());
}

Result<std::vector<bool>> WaitReadable(std::span<const File* const> files) {
  std::vector<pollfd> fds;
  for (const File* f : files) fds.push_back({fdOf(f), POLLIN, 0});
  while (::poll(fds.data(), fds.size(), -1) < 0) {
    if (errno != EINTR) return Fail(ErrnoError(errno));
  }
  std::vector<bool> ready;
  // POLLHUP and POLLERR arrive unasked, so end and failure count as ready too.
  for (const auto& p : fds) ready.push_back(p.revents != 0);
  return ready;
}

}  // namespace tarnwell::platform
