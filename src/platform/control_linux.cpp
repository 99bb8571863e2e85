/*
 * Carries lines over a Unix stream socket. ListenControl binds the path and hands the socket to a
 * Server, whose own thread waits in poll, checks each peer's credentials and runs the handler on a
 * new thread with a Conn; DialControl gives its caller a Conn for the other end. The Server's
 * destructor undoes this in a fixed order, and mu_ guards the list of channels while the serving
 * thread can still change it.
 */
#include "platform/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "base/logkv.h"

namespace tarnwell::platform {
namespace {

constexpr size_t kMaxLine = 1 << 20;

Error sysError(std::string_view what) { return ErrnoError(errno).Wrap(what); }

Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the closing zero: with Linux's 108 bytes, a path of 107 fits and one
  // of 108 is refused, not cut short.
  if (path.size() >= sizeof addr.sun_path) return Failf("caminho do canal de controle longo demais: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

class Conn final : public ControlConn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() override { ::close(fd_); }

  // buf_ keeps what came after the line returned: if one recv brings "a\nb\nc", two calls give "a"
  // and "b" without a second read, and the third waits for the rest of "c". buf_ has no lock, so
  // only one thread may read.
  Result<std::string> ReadLine() override {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Bounds what a peer that sends no newline can make this side hold: at most kMaxLine plus
      // one chunk.
      if (buf_.size() > kMaxLine) return Fail(Error("linha longa demais no canal de controle"));
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(sysError("ler do canal de controle"));
      if (n == 0) return Fail(Error("o outro lado fechou o canal de controle"));
      buf_.append(chunk, size_t(n));
    }
  }

  Status WriteLine(std::string_view line) override {
    std::string msg = std::string(line) + "\n";
    // Held for the whole line, as send may take only part of it and another thread's bytes must
    // not land in between.
    std::lock_guard lock(writeMu_);
    for (size_t off = 0; off < msg.size();) {
      ssize_t n = ::send(fd_, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(sysError("escrever no canal de controle"));
      off += size_t(n);
    }
    return Ok();
  }

  void Shut() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string buf_;
  std::mutex writeMu_;
};

class Server final : public ControlServer {
 public:
  Server(int listener, std::string path, ControlHandler handler)
      : listener_(listener), path_(std::move(path)), handler_(std::move(handler)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread is joined first, so conns_ can no longer grow; then Shut wakes handlers
  // blocked in ReadLine. A handler that does not return after that holds up the destructor.
  ~Server() override {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c.conn->Shut();
    }
    for (auto& c : conns_) c.thread.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  struct Active {
    std::unique_ptr<Conn> conn;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  // Channels whose handler has returned are joined as new ones come: an agent lives for months.
  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = conns_.erase(it);
    }
  }

  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        logkv::Warn("control channel: poll failed", {{"error", std::strerror(errno)}});
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // Root, or this account: what the folder allows already, checked again on the peer itself.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != ::geteuid())) {
        logkv::Warn("control channel: refused a peer of another account", {{"uid", static_cast<long>(cred.uid)}});
        ::close(fd);
        continue;
      }
      std::lock_guard lock(mu_);
      reap();
      // A list keeps its elements in place, so the Conn pointer the handler's thread holds stays
      // valid until the element is erased, which comes after its join.
      auto& a = conns_.emplace_back(Active{std::make_unique<Conn>(fd), {}});
      a.thread = std::thread([this, c = a.conn.get(), done = a.done] {
        handler_(*c);
        done->store(true);
      });
    }
  }

  int listener_;
  std::string path_;
  ControlHandler handler_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::list<Active> conns_;  // under mu_ while serving
};

}  // namespace

Result<std::unique_ptr<ControlServer>> ListenControl(const std::string& path, ControlHandler handler) {
  auto addr = addressOf(path);
  if (!addr) return Fail(addr.error());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(sysError("canal de controle"));
  // Only a socket may be replaced: anything else at the path is someone's file.
  struct stat st {};
  // lstat does not follow links, so a link is refused even when it points to a socket. A stale
  // socket has to go, or bind would fail with EADDRINUSE.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(s);
      return Failf("{} existe e não é o canal de controle", path);
    }
    ::unlink(path.c_str());
  }
  // The socket is created with mode 0600 (0777 without 0177), so it never has a wider mode, even
  // for a moment. The umask belongs to the whole process, so it is put back right after bind.
  const mode_t old = ::umask(0177);
  int bound = ::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (bound != 0 || ::listen(s, 8) != 0) {
    Error e = sysError("canal de controle " + path);
    ::close(s);
    return Fail(e);
  }
  return std::unique_ptr<ControlServer>(new Server(s, path, std::move(handler)));
}

Result<std::unique_ptr<ControlConn>> DialControl(const std::string& path) {
  auto addr = addressOf(path);
  if (!addr) return Fail(addr.error());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(sysError("canal de controle"));
  if (::connect(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // close may change errno, and both the message and the NoListener test need the code connect
    // left.
    const int code = errno;
    ::close(s);
    errno = code;
    Error e = sysError("canal de controle " + path);
    if (code == ENOENT || code == ECONNREFUSED) e = e.With(NoListener{});
    return Fail(e);
  }
  return std::unique_ptr<ControlConn>(new Conn(s));
}

}  // namespace tarnwell::platform
