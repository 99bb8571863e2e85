#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fifo.h"

namespace tarnwell::platform {

Result<std::unique_ptr<FifoReader>> FifoReader::Start(const std::string& fifo, const std::string& to,
                                                      std::uint32_t group) {
  ::unlink(fifo.c_str());  // a pipe left by a run that was killed
  if (::mkfifo(fifo.c_str(), 0600) != 0) return Fail(ErrnoError(errno).Wrapf("mkfifo {}", fifo));
  auto undo = [&](Error e) {
    ::unlink(fifo.c_str());
    return Fail(std::move(e));
  };
  // The group first, then its access: the pipe is never open to a group that is not the writer's.
  if (::chown(fifo.c_str(), static_cast<uid_t>(-1), group) != 0 || ::chmod(fifo.c_str(), 0660) != 0) {
    return undo(ErrnoError(errno).Wrapf("preparar {}", fifo));
  }
  // Opened without waiting for a writer: one that never comes must not hold the run.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return undo(ErrnoError(errno).Wrapf("open {}", fifo));
  auto out = File::Open(to, File::Mode::Create, 0600);
  if (!out) {
    ::close(fd);
    return undo(out.error());
  }
  std::unique_ptr<FifoReader> r(new FifoReader(fifo, std::move(*out), fd));
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

FifoReader::~FifoReader() {
  if (thread_.joinable()) Abort();
}

// Linux reports no hang-up on a pipe whose writer never came, so the reader polls: data is copied, a
// hang-up after a writer ends the copy, and once Finish is asked, a quiet pipe ends it too.
void FifoReader::run() {
  std::vector<char> buf(1 << 20);
  bool seenWriter = false;
  while (!abort_) {
    pollfd p{int(from_), POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result_ = Fail(ErrnoError(errno).Wrap("poll"));
      return;
    }
    if (n == 0) {
      if (finishing_) return;
      continue;
    }
    ssize_t got = ::read(int(from_), buf.data(), buf.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) {
      result_ = Fail(ErrnoError(errno).Wrapf("read {}", fifo_));
      return;
    }
    if (got == 0) {
      if (seenWriter || finishing_) return;  // the writer closed its end
      continue;
    }
    seenWriter = true;
    if (auto st = to_.WriteAll(std::string_view(buf.data(), size_t(got))); !st) {
      result_ = st;
      return;
    }
    bytes_ += got;
  }
}

void FifoReader::stop(bool finishing) {
  (finishing ? finishing_ : abort_) = true;
  if (thread_.joinable()) thread_.join();
  if (from_ >= 0) ::close(int(from_));
  from_ = -1;
  ::unlink(fifo_.c_str());
}

Result<int64_t> FifoReader::Finish() {
  stop(true);
  if (auto st = to_.Close(); !st && result_) result_ = st;
  if (!result_) return Fail(result_.error());
  return bytes_.load();
}

void FifoReader::Abort() {
  stop(false);
  (void)to_.Close();
}

}  // namespace tarnwell::platform
