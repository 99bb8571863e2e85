/*
 * Wraps Linux file, folder and lock calls so that failures come back as Result or Status values
 * instead of errno. A File or Dir owns one descriptor, with -1 meaning none, and closes it when
 * destroyed. Dir works on names relative to its open folder, so those calls keep reaching the same
 * folder even if its path is renamed. The path functions at the end build on these pieces:
 * WriteFileAtomic goes through a temporary file, and TryLockFile hands its locked descriptor to a
 * FileLock.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "platform/file.h"

namespace tarnwell::platform {

namespace fs = std::filesystem;

namespace {

// The system's text, with the payload for the kinds callers tell apart.
Error sysError(int err) {
  Error e = ErrnoError(err);
  if (err == ENOENT) return e.With(NotFound{});
  if (err == EEXIST) return e.With(AlreadyExists{});
  if (err == ENOTEMPTY) return e.With(NotEmpty{});
  return e;
}

// Reads errno, so it must come straight after the failed call, before another call can change it.
Failure failErrno() {
  return Fail(sysError(errno));
}

int fdOf(std::intptr_t h) {
  return static_cast<int>(h);
}

FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  i.is_dir = S_ISDIR(st.st_mode);
  i.is_regular = S_ISREG(st.st_mode);
  i.is_link = S_ISLNK(st.st_mode);
  i.size = int64_t(st.st_size);
  // Seconds and nanoseconds joined in one count: 2 s and 5 ns give 2000000005.
  i.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  i.id = std::uint64_t(st.st_ino);
  i.owner = st.st_uid;
  i.group = st.st_gid;
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  i.perms = st.st_mode & 07777;
  return i;
}

int openFlags(File::Mode mode) {
  switch (mode) {
    case File::Mode::Read:
      return O_RDONLY | O_CLOEXEC;
    case File::Mode::ReadWrite:
      return O_RDWR | O_CLOEXEC;
    case File::Mode::Create:
      return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    // O_EXCL makes an existing name fail with EEXIST, which sysError turns into AlreadyExists.
    case File::Mode::CreateNew:
      return O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // Without O_TRUNC, what an existing file holds is kept, unlike Create.
    case File::Mode::ReadWriteCreate:
      return O_RDWR | O_CREAT | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace

struct FileAccess {
  // The File returned owns fd from here on; the caller must not close it as well.
  static File Adopt(int fd) { return File(fd); }
};

// A close error is lost here. Code that needs to know about it calls Close first, which leaves -1
// behind.
File::~File() {
  if (h_ >= 0) ::close(fdOf(h_));
}

File::File(File&& o) noexcept : h_(o.h_) {
  // Without this both objects would close the same number, which by then may belong to another
  // open file.
  o.h_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(fdOf(h_));
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, Mode mode, unsigned perms) {
  // perms counts only when the call creates the file, and the umask still takes bits away from it.
  int fd = ::open(path.c_str(), openFlags(mode), mode_t(perms));
  if (fd < 0) return failErrno();
  return File(fd);
}

// One successful read, which may fill less than buf; 0 means the end of the data, or an empty buf.
// Only a read interrupted by a signal is repeated.
Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fdOf(h_), buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return failErrno();
  }
}

// Keeps reading until buf is full or the file ends, so a short count means the end was reached.
// With 100 bytes asked and 60 delivered, the next pread asks for 40 at off + 60. The file's
// position does not move.
Result<size_t> File::ReadAt(int64_t off, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fdOf(h_), buf.data() + done, buf.size() - done, off + int64_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fdOf(h_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    // write may take only part of the data; the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::WriteAllAt(int64_t off, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fdOf(h_), data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    data.remove_prefix(size_t(n));
    off += n;
  }
  return Ok();
}

Result<int64_t> File::Position() const {
  off_t pos = ::lseek(fdOf(h_), 0, SEEK_CUR);
  if (pos < 0) return failErrno();
  return int64_t(pos);
}

Result<int64_t> File::Seek(int64_t off, Whence whence) {
  // With End, off counts from the end of the file, so -10 lands ten bytes before it; otherwise it
  // counts from the start.
  off_t pos = ::lseek(fdOf(h_), off, whence == Whence::End ? SEEK_END : SEEK_SET);
  if (pos < 0) return failErrno();
  return int64_t(pos);
}

Status File::Truncate(int64_t size) {
  if (::ftruncate(fdOf(h_), size) != 0) return failErrno();
  return Ok();
}

Status File::Sync() {
  if (::fsync(fdOf(h_)) != 0) return failErrno();
  return Ok();
}

// Only starts the writing and reports nothing. It does not make data durable; that takes Sync.
void File::StartWriteback(int64_t off, int64_t len) {
  ::sync_file_range(fdOf(h_), off, len, SYNC_FILE_RANGE_WRITE);
}

void File::AdviseSequential() {
  ::posix_fadvise(fdOf(h_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// nullopt covers pipes, devices and folders as well as a failed fstat, so it means that no size is
// known, not that the size is 0.
std::optional<int64_t> File::RegularSize() const {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return int64_t(st.st_size);
}

Result<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) return failErrno();
  return infoOf(st);
}

Status File::SetPerms(unsigned perms) {
  if (::fchmod(fdOf(h_), mode_t(perms)) != 0) return failErrno();
  return Ok();
}

Status File::SetOwner(std::uint32_t owner, std::uint32_t group) {
  if (::fchown(fdOf(h_), uid_t(owner), gid_t(group)) != 0) return failErrno();
  return Ok();
}

// The lock belongs to the open file description, not to the process: a second open of the same
// file is refused even within this program. false means held elsewhere; other failures are errors.
Result<bool> File::TryLock() {
  if (::flock(fdOf(h_), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return failErrno();
}

Status File::Lock() {
  while (::flock(fdOf(h_), LOCK_EX) != 0) {
    if (errno != EINTR) return failErrno();
  }
  return Ok();
}

Status File::Close() {
  if (h_ < 0) return Ok();
  int fd = fdOf(h_);
  // Cleared before the close, so the destructor does not close the number again even when close
  // reports an error. A second Close returns Ok.
  h_ = -1;
  if (::close(fd) != 0) return failErrno();
  return Ok();
}

Dir::~Dir() {
  if (h_ >= 0) ::close(fdOf(h_));
}

Dir::Dir(Dir&& o) noexcept : path_(std::move(o.path_)), h_(o.h_) {
  o.h_ = -1;
}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(fdOf(h_));
    path_ = std::move(o.path_);
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

Result<Dir> Dir::Open(const std::string& path) {
  // O_NOFOLLOW refuses a link only in the last part of path; links in earlier parts are followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failErrno();
  return Dir(path, fd);
}

std::string Dir::PathOf(const std::string& name) const {
  return path_.ends_with('/') ? path_ + name : path_ + "/" + name;
}

Result<FileInfo> Dir::Info() const {
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) return failErrno();
  return infoOf(st);
}

Status Dir::SetPerms(unsigned perms) {
  if (::fchmod(fdOf(h_), mode_t(perms)) != 0) return failErrno();
  return Ok();
}

Status Dir::SetOwner(std::uint32_t owner, std::uint32_t group) {
  if (::fchown(fdOf(h_), uid_t(owner), gid_t(group)) != 0) return failErrno();
  return Ok();
}

// Opened without waiting (a pipe put in place of a file would hold a blocking open until a writer came),
// then made blocking again for the reads and writes that follow.
Result<File> Dir::OpenFile(const std::string& name, File::Mode mode, unsigned perms) const {
  int fd = ::openat(fdOf(h_), name.c_str(), openFlags(mode) | O_NOFOLLOW | O_NONBLOCK, mode_t(perms));
  if (fd < 0) return failErrno();
  File f = FileAccess::Adopt(fd);
  // f already owns fd, so a failure below closes it. The error is built from errno before f's
  // destructor runs.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failErrno();
  return f;
}

Result<FileInfo> Dir::InfoOf(const std::string& name) const {
  struct stat st {};
  // A link is described as itself, not as what it points to.
  if (::fstatat(fdOf(h_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno();
  return infoOf(st);
}

Status Dir::Remove(const std::string& name) const {
  // With flags 0 unlinkat does not remove folders.
  if (::unlinkat(fdOf(h_), name.c_str(), 0) != 0) return failErrno();
  return Ok();
}

Status Dir::Rename(const std::string& from, const std::string& to) const {
  if (::renameat(fdOf(h_), from.c_str(), fdOf(h_), to.c_str()) != 0) return failErrno();
  return Ok();
}

void Dir::Sync() const {
  ::fsync(fdOf(h_));
}

Result<PipeEnds> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno();
  // pipe2 puts the read end first and the write end second.
  return PipeEnds{FileAccess::Adopt(fds[0]), FileAccess::Adopt(fds[1])};
}

Result<FileInfo> Info(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failErrno();
  return infoOf(st);
}

Result<FileInfo> InfoNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failErrno();
  return infoOf(st);
}

// Follows links, so a link to a missing target counts as absent. So does a path that cannot be
// reached for lack of permission.
bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because X_OK on a folder means it may be searched. access
  // judges by the real user, not the effective one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Status MakeDir(const std::string& path, unsigned perms) {
  if (::mkdir(path.c_str(), mode_t(perms)) != 0) return failErrno();
  return Ok();
}

Status SetPerms(const std::string& path, unsigned perms) {
  if (::chmod(path.c_str(), mode_t(perms)) != 0) return failErrno();
  return Ok();
}

Status SetOwner(const std::string& path, std::uint32_t owner, std::uint32_t group) {
  if (::chown(path.c_str(), uid_t(owner), gid_t(group)) != 0) return failErrno();
  return Ok();
}

std::uint32_t EffectiveUser() {
  return ::geteuid();
}
bool IsAdministrator() {
  return ::geteuid() == 0;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failErrno();
  return Ok();
}

Status RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return failErrno();
  return Ok();
}

// Replaces an existing target in one step. The new entry is sure to survive a crash only after the
// folder is synced too, see SyncDir.
Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failErrno();
  return Ok();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // The check for an existing target and the rename are one step in the kernel, so no other
  // process can create the target in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return failErrno();
  return Ok();
}

void SyncDir(const std::string& dir) {
  // Best effort: a folder that cannot be opened or synced is passed over silently.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::optional<std::uint64_t> FreeSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root and is counted in f_frsize units: 1000 blocks of
  // 4096 bytes give 4096000.
  return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

// Readers of path see either the old content or the whole new one, because the data is complete
// and synced under a temporary name before the rename. Failures up to the rename remove the
// temporary file and leave path as it was.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned perms) {
  fs::path p(path);
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "a.txt" the template is "./.a.txt.tmp-XXXXXX", and mkstemp writes the name it chose into
  // tmpl.
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(sysError(errno).Wrapf("open {}", tmpl));
  File f = FileAccess::Adopt(fd);
  auto fail = [&](Error e) {
    (void)f.Close();
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  // mkstemp creates the file for its owner only; fchmod then sets exactly perms, untouched by the
  // umask.
  if (auto st = f.SetPerms(perms); !st) return fail(st.error().Wrapf("chmod {}", tmpl));
  if (auto st = f.WriteAll(data); !st) return fail(st.error().Wrapf("write {}", path));
  // Must come before the rename: otherwise a crash could leave path naming a file whose data never
  // reached the disk.
  if (auto st = f.Sync(); !st) return fail(st.error().Wrapf("sync {}", path));
  if (auto st = f.Close(); !st) {
    ::unlink(tmpl.c_str());
    return Fail(st.error().Wrapf("close {}", path));
  }
  if (auto st = Rename(tmpl, path); !st) {
    ::unlink(tmpl.c_str());
    return Fail(st.error().Wrapf("rename {}", path));
  }
  SyncDir(dir.string());
  return Ok();
}

Result<std::string> WorkDir() {
  std::string base;
  // A relative XDG_CACHE_HOME is ignored and HOME is used: /home/u gives /home/u/.cache/Tarnwell.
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
    // For "/a/b" cur is "/", then "/a", then "/a/b". Levels that exist answer EEXIST and keep
    // their permissions; only the last one is checked and tightened below.
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      ::chmod(cur.c_str(), 0700);
    } else if (errno != EEXIST) {
      return Fail(ErrnoError(errno).Wrapf("mkdir {}", cur.string()));
    }
  }
  std::string d = p.string();
  // With a trailing slash lstat would follow a link and report its target, hiding the link from
  // the check below. A lone "/" stays.
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0) return Fail(ErrnoError(errno).Wrapf("stat {}", d));
  if (!S_ISDIR(st.st_mode)) return Failf("{} não é uma pasta", Quote(d));
  if (st.st_uid != ::geteuid()) {
    return Failf("a pasta {} pertence a outro usuário (uid {}): use uma pasta sua", Quote(d), st.st_uid);
  }
  // Any group or other bit triggers the change: 0755 & 077 is 055, so chmod runs; 0700 gives 0 and
  // is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(d.c_str(), 0700) != 0) {
    return Fail(ErrnoError(errno).Wrapf("chmod {}", d));
  }
  return d;
}

// Looser than MakePrivateDir: a link at dir is followed, and a folder owned by another user is
// accepted unchanged.
Status MakeOwnDirPrivate(const std::string& dir) {
  if (dir.empty()) return Fail(Error("pasta vazia"));
  fs::path cur;
  for (const auto& part : fs::path(dir).lexically_normal()) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      ::chmod(cur.c_str(), 0700);
    } else if (errno != EEXIST) {
      return Fail(ErrnoError(errno).Wrapf("mkdir {}", cur.string()));
    }
  }
  // Checked and changed through one descriptor: what is looked at is what is changed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR) return Failf("{} não é uma pasta", Quote(dir));
    return Fail(ErrnoError(errno).Wrapf("open {}", dir));
  }
  File f = FileAccess::Adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno).Wrapf("stat {}", dir));
  // The mask takes away group and other access but keeps the set-id and sticky bits: 02755 becomes
  // 02700.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    return Fail(ErrnoError(errno).Wrapf("chmod {}", dir));
  }
  return Ok();
}

Status MakePrivateFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError(errno).Wrapf("stat {}", path));
  // lstat reports a link as a link, so it is left alone and the result is Ok. A regular file loses
  // group and other access: 0644 becomes 0600.
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return Fail(ErrnoError(errno).Wrapf("chmod {}", path));
  }
  return Ok();
}

Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view note) {
  // No O_TRUNC: until the lock is won, the text inside belongs to the current holder and is read
  // below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoError(errno).Wrapf("open {}", path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because the pread and close that follow may overwrite errno.
    int e = errno;
    std::string holder;
    if (e == EWOULDBLOCK) {
      char buf[512];
      ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      // holder stays empty when the file has no text yet, for instance between the holder's lock
      // and its write; the message then names nobody.
      if (n > 0) holder = TrimSpace(std::string_view(buf, size_t(n)));
    }
    ::close(fd);
    if (e != EWOULDBLOCK) return Fail(ErrnoError(e).Wrapf("lock {}", path));
    return Fail(Error::Format("{} está em uso{}", path, holder.empty() ? "" : " por " + holder)
                    .With(LockBusy{holder}));
  }
  // The holder's description is for whoever is refused; a failed write leaves the lock held all the same.
  std::string text = fmt::format("pid {}{}\n", ::getpid(), note.empty() ? "" : fmt::format(" ({})", note));
  // Emptied first, so a shorter text does not leave the tail of an earlier holder's behind.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  // The flock lives as long as this descriptor stays open, so the FileLock must keep the File for
  // as long as the lock is meant to hold.
  return std::unique_ptr<FileLock>(new FileLock(path, FileAccess::Adopt(fd)));
}

}  // namespace tarnwell::platform
