// Folders of this user only, and locks between processes: what keeps a run's copies of a database away
// from other local users, and two processes from doing the same work at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::platform {

// This user's working folder for staging, restore tests and probes: $XDG_CACHE_HOME/Tarnwell, else
// ~/.cache/Tarnwell. Made private (0700) like every folder below it that MakePrivateDir makes.
Result<std::string> WorkDir();

// dir made with its missing parents (each new one 0700), then checked: a real folder (not a link) owned by
// this user, with no access for group or others (taken away when present). Refused when another user owns it.
Result<std::string> MakePrivateDir(const std::string& dir);

// Takes group and other access from a file this user wrote.
Status MakePrivateFile(const std::string& path);

// Set on the error of TryLockFile when another holder has the lock.
struct LockBusy {
  std::string holder;  // what the holder wrote: "pid N (note)"; empty when unreadable
};

// An exclusive advisory lock on a file, held while the object lives and dropped with it, or when the
// process ends however it ends.
class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view note);
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Takes the lock at path (the file made 0600 when missing) without waiting, and writes this process's id
// and note into it. When another holds it (another process, or another FileLock of this one), fails with
// a LockBusy payload naming the holder.
Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view note);

}  // namespace tarnwell::platform
