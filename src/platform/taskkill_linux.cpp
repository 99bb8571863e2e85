#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/taskkill.h"

namespace tarnwell::platform {

namespace {

// The executable's file name: from /proc/PID/exe when we may read it, else argv[0], else comm.
std::string imageName(const std::string& pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  std::string path;
  if (n > 0) {
    path.assign(buf, static_cast<size_t>(n));
    // Linux adds this suffix once a running program's file is removed or replaced. Without the
    // cut, "/opt/tool (deleted)" would give "tool (deleted)" and not match "tool".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  } else {
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    std::getline(cmdline, path, '\0');
    if (path.empty()) std::getline(std::ifstream("/proc/" + pid + "/comm"), path);
  }
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> RunningImageNames() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (static_cast<pid_t>(std::stol(pid)) == self) continue;
    std::string name = imageName(pid);
    if (!name.empty()) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

KillOutcome KillByImageName(const std::string& name) {
  KillOutcome out;
  DIR* d = ::opendir("/proc");
  if (!d) {
    out.exitCode = 1;
    out.output = fmt::format("ERROR: cannot list processes: {}\n", std::strerror(errno));
    return out;
  }
  std::vector<pid_t> matched;
  pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    // Only all-digit entries of /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = static_cast<pid_t>(std::stol(pid));
    if (p == self) continue;
    if (imageName(pid) == name) matched.push_back(p);
  }
  ::closedir(d);
  if (matched.empty()) {
    out.exitCode = 128;
    out.output = fmt::format("ERROR: The process \"{}\" not found.\n", name);
    return out;
  }
  for (pid_t p : matched) {
    // ESRCH means the process ended after the scan, which counts as success. Another failure sets
    // exit code 1, but the remaining matches are still tried.
    if (::kill(p, SIGKILL) == 0 || errno == ESRCH) {
      out.output += fmt::format("SUCCESS: The process \"{}\" with PID {} has been terminated.\n", name, p);
    } else {
      out.exitCode = 1;
      out.output += fmt::format("ERROR: The process \"{}\" with PID {} could not be terminated: {}\n", name, p,
                                std::strerror(errno));
    }
  }
  return out;
}

}  // namespace tarnwell::platform
