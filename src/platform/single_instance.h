// One running copy per user: a lock file and a Unix socket in the user's runtime folder. The first launch
// holds the lock and listens; a later launch hands its arguments and working folder over the socket and
// then ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwell::platform {

inline constexpr std::string_view kInstanceID = "com.kelmora.tarnwell";

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// $XDG_RUNTIME_DIR; without it /tmp/tarnwell-UID, made private to the user (refused when someone else
// owns it or others may enter it).
Result<std::string> RuntimeDir();
// Creates dir with mode 0700 when missing; an error unless it is then a real folder of this user that
// nobody else may enter.
Result<std::string> EnsurePrivateDir(const std::string& dir);

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  // Stops listening and lets the next launch become the first.
  void Release();
  const std::string& SocketPath() const;

  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceOptions {
  std::string id = std::string(kInstanceID);
  std::string dir;  // empty: RuntimeDir(). Linux only: on Windows the names live in the session's namespace
  // How long a later launch keeps trying while the lock is held but nobody answers yet (the first copy
  // may be between taking the lock and listening).
  std::chrono::milliseconds wait = std::chrono::seconds(5);
};

// Either this process becomes the one instance (a guard; onSecond runs on a listener thread for every
// later launch) or the running instance was told about this launch (nullptr: end the process).
Result<std::unique_ptr<InstanceGuard>> ClaimSingleInstance(const InstanceOptions& opts,
                                                           const SecondLaunch& self,
                                                           std::function<void(const SecondLaunch&)> onSecond);

}  // namespace tarnwell::platform
