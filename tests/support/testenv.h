// Helpers shared by the tests: temporary folders, environment overrides, service availability. Built for
// Linux and for Windows (the suites run under Wine), so the few system calls here come in both forms.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace tarnwell::testenv {

#ifdef _WIN32
// The environment holds UTF-16: values go in through the wide call, so "joão" stays "joão" (the narrow
// call would read the bytes in the ANSI code page).
inline std::wstring wideOf(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? size_t(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}
inline int setenv(const char* name, const char* value, int) {
  return _wputenv_s(wideOf(name).c_str(), wideOf(value).c_str());
}
inline int unsetenv(const char* name) { return _wputenv_s(wideOf(name).c_str(), L""); }
inline long ProcessId() { return long(GetCurrentProcessId()); }
inline int closeSocket(SOCKET s) {
  return ::closesocket(s);
}
inline void startSockets() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}
inline std::filesystem::path makeTempDir() {
  std::random_device rd;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() / ("tarnwell-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p;
  }
}
#else
using ::setenv;
using ::unsetenv;
inline long ProcessId() { return long(::getpid()); }
inline int closeSocket(int s) { return ::close(s); }
inline void startSockets() {}
inline std::filesystem::path makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwell-test-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}
#endif

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() : path_(makeTempDir()) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      testenv::setenv(name, value->c_str(), 1);
    } else {
      testenv::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      testenv::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      testenv::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A loopback port nobody listens on right now (for a test's own server).
inline int FreeLoopbackPort() {
  startSockets();
  auto s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closeSocket(s);
  return ntohs(a.sin_port);
}

inline bool LoopbackListening(int port) {
  startSockets();
  auto s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closeSocket(s);
  return ok;
}

inline bool ServicesRequired() { return Env("TARNWELL_REQUIRE_SERVICES") == "1"; }

}  // namespace tarnwell::testenv

// Skips the test when a service's variable is missing, unless the test command started the services.
#define TARNWELL_REQUIRE_ENV(var)                                                     \
  do {                                                                                \
    if (::tarnwell::testenv::Env(var).empty()) {                                      \
      if (::tarnwell::testenv::ServicesRequired()) FAIL() << var << " is not set";    \
      GTEST_SKIP() << var << " is not set; start scripts/test-services";             \
    }                                                                                 \
  } while (0)
