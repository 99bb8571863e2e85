#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/strings.h"
#include "platform/fifo.h"

namespace tarnwell::platform {

namespace {

// The pipe's folder, held open for every later step: a real folder (not a link) of this user.
Result<Dir> pipeFolder(const std::string& dir) {
  auto d = Dir::Open(dir);
  if (!d) return Fail(d.error().Wrapf("open {}", dir));
  auto st = d->Info();
  if (!st) return Fail(st.error().Wrapf("stat {}", dir));
  if (!st->is_dir || st->owner != ::geteuid())
    return Failf("a pasta do pipe {} não é deste usuário", Quote(dir));
  return d;
}

// The pipe made as name in dir and opened for reading, without waiting for a writer: one that never comes
// must not hold the run. Others in the folder may put anything at that name in between, so what is open
// must be the pipe made here, as it was right after it was made: a pipe, ours, the same file.
Result<int> makePipe(const Dir& dir, const std::string& name) {
  const int dfd = int(dir.Native());
  const std::string path = dir.PathOf(name);
  (void)::unlinkat(dfd, name.c_str(), 0);  // a pipe left by a run that was killed
  if (::mkfifoat(dfd, name.c_str(), 0600) != 0) {
    // The name taken again at once, by whoever may write in a shared folder: refused, never followed.
    const int err = errno;
    Error e = ErrnoError(err);
    if (err == EEXIST) e = e.With(AlreadyExists{});
    return Fail(e.Wrapf("mkfifo {}", path));
  }
  struct stat made {
  }, got{};
  if (::fstatat(dfd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError(errno).Wrapf("stat {}", path));
  }
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(ErrnoError(errno).Wrapf("open {}", path));
  if (::fstat(fd, &got) != 0 || !S_ISFIFO(got.st_mode) || got.st_uid != ::geteuid() ||
      got.st_dev != made.st_dev || got.st_ino != made.st_ino) {
    ::close(fd);
    return Failf("o pipe {} foi trocado por outro arquivo", Quote(path));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<FifoReader>> FifoReader::Start(const std::string& fifo, const std::string& to,
                                                      std::uint32_t group) {
  const std::filesystem::path p(fifo);
  auto dir = pipeFolder(p.has_parent_path() ? p.parent_path().string() : ".");
  if (!dir) return Fail(dir.error());
  const std::string name = p.filename().string();
  auto fd = makePipe(*dir, name);
  auto undo = [&](Error e) {
    if (fd) ::close(*fd);
    (void)dir->Remove(name);
    return Fail(std::move(e));
  };
  if (!fd) return undo(fd.error());
  // On the open pipe, never by its name: the group first, then its access, so the pipe is never open to a
  // group that is not the writer's.
  if (::fchown(*fd, static_cast<uid_t>(-1), group) != 0 || ::fchmod(*fd, 0660) != 0) {
    return undo(ErrnoError(errno).Wrapf("preparar {}", fifo));
  }
  auto out = File::Open(to, File::Mode::Create, 0600);
  if (!out) return undo(out.error());
  auto wake = MakePipe();
  if (!wake) return undo(wake.error());
  std::unique_ptr<FifoReader> r(
      new FifoReader(std::move(*dir), name, std::move(*out), *fd, std::move(*wake)));
  r->thread_ = std::thread([self = r.get()] { self->run(); });
  return r;
}

FifoReader::~FifoReader() {
  if (thread_.joinable()) Abort();
}

// Linux reports no hang-up on a pipe whose writer never came, so the reader polls: data is copied, a
// hang-up after a writer ends the copy, and once Finish is asked, a quiet pipe ends it too. The pipe reads
// as ended only once a writer came and went.
void FifoReader::run() {
  std::vector<char> buf(1 << 20);
  bool seenData = false;
  while (!abort_) {
    pollfd p[2] = {{int(from_), POLLIN, 0}, {int(wake_.read.Native()), POLLIN, 0}};
    int n = ::poll(p, 2, 200);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result_ = Fail(ErrnoError(errno).Wrap("poll"));
      return;
    }
    if (p[1].revents != 0) return;  // Abort
    if (n == 0) {
      if (finishing_) return;
      continue;
    }
    ssize_t got = ::read(int(from_), buf.data(), buf.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) {
      result_ = Fail(ErrnoError(errno).Wrapf("read {}", dir_.PathOf(name_)));
      return;
    }
    opened_ = true;
    if (got == 0) {
      if (seenData || finishing_) return;  // the writer closed its end
      // It closed without writing: the hang-up stays until another writer opens, so wait instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    seenData = true;
    if (auto st = to_.WriteAll(std::string_view(buf.data(), size_t(got))); !st) {
      result_ = st;
      return;
    }
    bytes_ += got;
  }
}

void FifoReader::stop(bool finishing) {
  (finishing ? finishing_ : abort_) = true;
  if (!finishing) (void)wake_.write.WriteAll("x");
  if (thread_.joinable()) thread_.join();
  if (from_ >= 0) ::close(int(from_));
  from_ = -1;
  (void)dir_.Remove(name_);
}

Result<int64_t> FifoReader::Finish() {
  stop(true);
  if (auto st = to_.Close(); !st && result_) result_ = st;
  if (!result_) return Fail(result_.error());
  if (bytes_ == 0) {
    return Fail(Error(opened_ ? "o servidor não gravou nada no pipe do backup"
                              : "o servidor não gravou nada no pipe do backup (nem chegou a abri-lo)")
                    .With(NothingWritten{opened_}));
  }
  return bytes_.load();
}

void FifoReader::Abort() {
  stop(false);
  (void)to_.Close();
}

}  // namespace tarnwell::platform
