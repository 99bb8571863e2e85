/*
 * Makes the first launch the one running copy and hands the working folder and arguments of a
 * later launch to it. An flock on a lock file decides who is first, and a Unix socket beside it
 * carries the message. The holder of the lock binds the socket and serves it from its own thread;
 * a launch that finds the lock taken connects, sends, and waits for "ok\n". Releasing the guard
 * stops that thread, removes the socket and gives up the lock last.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/logkv.h"

namespace tarnwell::platform {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kIOTimeoutMs = 2000;

// Reads errno, so call it straight after the system call that failed.
Error sysError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so each descriptor is
// closed once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the terminator: with Linux's 108-byte sun_path the longest path accepted
  // is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return Failf("instance socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits for fd to be ready for the given events; false on time-out or error.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  // An error or hang-up on fd also counts as ready; the send or recv that follows then reports it.
  return r > 0;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, kIOTimeoutMs)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
    // process. A short send is normal, so the loop goes on with what is left.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, at most kMaxMessage bytes.
bool readAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, kIOTimeoutMs)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // Checked after the append: 65536 bytes in all pass, 65537 fail.
    if (out.size() > kMaxMessage) return false;
  }
}

// The message: the working folder, then each argument, every field ended by a 0 byte.
std::string encode(const SecondLaunch& l) {
  std::string out = l.cwd;
  out += '\0';
  for (const auto& a : l.args) {
    out += a;
    out += '\0';
  }
  return out;
}

SecondLaunch decode(const std::string& msg) {
  SecondLaunch l;
  size_t pos = 0;
  bool first = true;
  // Empty arguments survive: "/w", 0, "x", 0, 0 gives the folder "/w" and the arguments "x" and
  // "". The final 0 byte adds no extra field, since pos then equals the size.
  while (pos < msg.size()) {
    size_t end = msg.find('\0', pos);
    if (end == std::string::npos) end = msg.size();
    std::string field = msg.substr(pos, end - pos);
    if (first) {
      l.cwd = std::move(field);
      first = false;
    } else {
      l.args.push_back(std::move(field));
    }
    pos = end + 1;
  }
  return l;
}

// Tells the running instance about this launch; true when it acknowledged.
bool notifyRunning(const std::string& path, const SecondLaunch& self) {
  auto addr = socketAddress(path);
  if (!addr) return false;
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return false;
  // The receiver reads until end of stream, so the sending side is shut down after this write.
  // Otherwise both ends would wait for each other until the time-out.
  if (!writeAll(s.fd, encode(self))) return false;
  ::shutdown(s.fd, SHUT_WR);
  std::string answer;
  return readAll(s.fd, answer) && answer == "ok\n";
}

}  // namespace

struct InstanceGuard::Impl {
  std::string lockPath, socketPath;
  Fd lock, listener;
  int wake[2] = {-1, -1};  // a pipe that ends the listener thread
  std::function<void(const SecondLaunch&)> onSecond;
  std::thread thread;

  ~Impl() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Runs on the listener thread and takes one connection at a time, closing it before the next
  // poll.
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener.fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logkv::Warn("single instance: poll failed", {{"error", std::strerror(errno)}});
        return;
      }
      // Looked at before the listener, so a stop request wins over a waiting connection.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd c(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.fd < 0) continue;
      handle(c.fd);
    }
  }

  void handle(int fd) {
    // The folder is private already; the peer's user is checked as well so a shared /tmp fallback or a
    // loosened folder cannot let another user steer this window.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      logkv::Warn("single instance: refused a launch of another user",
                  {{"uid", static_cast<long>(cred.uid)}});
      return;
    }
    std::string msg;
    if (!readAll(fd, msg)) return;
    // The callback runs on the listener thread, before the acknowledgement. It must return within
    // the sender's 2000 ms wait, or that launch counts as unanswered, and it must not call
    // Release, which joins this thread.
    if (onSecond) onSecond(decode(msg));
    writeAll(fd, "ok\n");
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::~InstanceGuard() {
  Release();
}
// Valid only until Release, which empties impl_.
const std::string& InstanceGuard::SocketPath() const {
  return impl_->socketPath;
}

// Can be called again: the second call, such as the destructor's, finds impl_ empty. The thread is
// joined before Impl goes, because it uses Impl through a raw pointer.
void InstanceGuard::Release() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    char b = 1;
    (void)!::write(impl_->wake[1], &b, 1);
    impl_->thread.join();
  }
  // The socket goes before the lock, so the next first launch never has its socket removed by us.
  impl_->listener.reset();
  ::unlink(impl_->socketPath.c_str());
  impl_->lock.reset();
  impl_.reset();
}

Result<std::string> EnsurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("create " + dir));
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the S_ISDIR test.
  // The mode test rejects any group or other bits: 0750 & 077 is 050.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(sysError("stat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Failf("{} is not a private folder of this user", dir);
  }
  return dir;
}

Result<std::string> RuntimeDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x);
  return EnsurePrivateDir(fmt::format("/tmp/tarnwell-{}", ::getuid()));
}

// Three outcomes: a guard when this is the first copy, a null pointer when the running copy took
// the launch, an error otherwise.
Result<std::unique_ptr<InstanceGuard>> ClaimSingleInstance(
    const InstanceOptions& opts, const SecondLaunch& self,
    std::function<void(const SecondLaunch&)> onSecond) {
  std::string dir = opts.dir;
  if (dir.empty()) {
    auto d = RuntimeDir();
    if (!d) return Fail(d.error());
    dir = *d;
  }
  auto impl = std::make_unique<InstanceGuard::Impl>();
  impl->lockPath = dir + "/" + opts.id + ".lock";
  impl->socketPath = dir + "/" + opts.id + ".sock";
  impl->onSecond = std::move(onSecond);
  auto addr = socketAddress(impl->socketPath);
  if (!addr) return Fail(addr.error());

  // The lock lasts as long as this open file, so the kernel drops it even after a crash. The file
  // itself stays on disk: deleting it could let two copies lock different files of the same name.
  impl->lock = Fd(::open(impl->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (impl->lock.fd < 0) return Fail(sysError("open " + impl->lockPath));

  auto deadline = std::chrono::steady_clock::now() + opts.wait;
  for (;;) {
    if (::flock(impl->lock.fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(sysError("lock " + impl->lockPath));
    // Tried on each round, at least once even with no wait. The holder may not be listening yet,
    // or may be ending, in which case the next flock succeeds.
    if (notifyRunning(impl->socketPath, self)) return std::unique_ptr<InstanceGuard>();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("another Tarnwell holds {} but does not answer on {}", impl->lockPath, impl->socketPath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // We hold the lock: whatever socket is there was left by a copy that ended without cleaning up.
  ::unlink(impl->socketPath.c_str());
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.fd < 0) return Fail(sysError("instance socket"));
  // bind creates the socket file with the umask applied, so 077 leaves access to this user alone.
  // The umask belongs to the whole process and is put back at once.
  mode_t old = ::umask(077);
  int rc = ::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (rc != 0) return Fail(sysError("bind " + impl->socketPath));
  if (::listen(impl->listener.fd, 8) != 0) return Fail(sysError("listen " + impl->socketPath));
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return Fail(sysError("instance pipe"));
  // Moving the unique_ptr into the guard leaves Impl at the same address, so the thread's pointer
  // stays good.
  InstanceGuard::Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::make_unique<InstanceGuard>(std::move(impl));
}

}  // namespace tarnwell::platform
