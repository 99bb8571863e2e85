/*
 * Reads and writes whole files through POSIX calls. WriteFileAtomic fills a temporary file beside
 * the target, syncs it and renames it over the path, so a reader finds the old content or the new,
 * not a mixture.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tarnwell {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    // write may take less than asked: if 4 of 10 bytes went out, the loop goes on with the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  // A bare "a.txt" has no parent, so the temporary goes to the current folder. It must share the
  // target's folder because rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(ErrnoError(errno).Wrapf("open {}", tmpl));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError(errno).Wrapf("chmod {}", tmpl));
  if (auto st = WriteAll(fd, data); !st) return fail(st.error().Wrapf("write {}", path));
  if (::fsync(fd) != 0) return fail(ErrnoError(errno).Wrapf("sync {}", path));
  // The descriptor is not closed a second time after a failed close, so the fail helper is not
  // used from here on.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(ErrnoError(e).Wrapf("close {}", path));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(ErrnoError(e).Wrapf("rename {}", path));
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored, as the new file
  // is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno).Wrapf("open {}", path));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError(e).Wrapf("read {}", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarnwell
