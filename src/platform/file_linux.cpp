#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "platform/file.h"

namespace tarnwell::platform {

namespace fs = std::filesystem;

Result<std::string> WorkDir() {
  std::string base;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.cache";
  } else {
    return Fail(Error("pasta de trabalho: HOME não definido"));
  }
  return MakePrivateDir(base + "/Tarnwell");
}

Result<std::string> MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return Fail(Error("pasta vazia"));
  // Missing levels are made one at a time, each 0700 whatever the umask.
  fs::path p = fs::path(dir).lexically_normal();
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      ::chmod(cur.c_str(), 0700);
    } else if (errno != EEXIST) {
      return Fail(ErrnoError(errno).Wrapf("mkdir {}", cur.string()));
    }
  }
  std::string d = p.string();
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0) return Fail(ErrnoError(errno).Wrapf("stat {}", d));
  if (!S_ISDIR(st.st_mode)) return Failf("{} não é uma pasta", Quote(d));
  if (st.st_uid != ::geteuid()) {
    return Failf("a pasta {} pertence a outro usuário (uid {}): use uma pasta sua", Quote(d), st.st_uid);
  }
  if ((st.st_mode & 077) != 0 && ::chmod(d.c_str(), 0700) != 0) {
    return Fail(ErrnoError(errno).Wrapf("chmod {}", d));
  }
  return d;
}

Status MakePrivateFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError(errno).Wrapf("stat {}", path));
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return Fail(ErrnoError(errno).Wrapf("chmod {}", path));
  }
  return Ok();
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view note) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoError(errno).Wrapf("open {}", path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    std::string holder;
    if (e == EWOULDBLOCK) {
      char buf[512];
      ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      if (n > 0) holder = TrimSpace(std::string_view(buf, size_t(n)));
    }
    ::close(fd);
    if (e != EWOULDBLOCK) return Fail(ErrnoError(e).Wrapf("lock {}", path));
    return Fail(Error::Format("{} está em uso{}", path, holder.empty() ? "" : " por " + holder)
                    .With(LockBusy{holder}));
  }
  // The holder's description is for whoever is refused; a failed write leaves the lock held all the same.
  std::string text = fmt::format("pid {}{}\n", ::getpid(), note.empty() ? "" : fmt::format(" ({})", note));
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  return std::unique_ptr<FileLock>(new FileLock(path, fd));
}

}  // namespace tarnwell::platform
