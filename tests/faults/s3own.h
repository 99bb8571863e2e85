// An S3 test server (s3rver) and its signature-checking proxy of the test's own, so a test may stop and
// start the server, or accept keys of its own, without disturbing any other test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/testenv.h"

namespace tarnwell::testenv {

class OwnS3 {
 public:
  // keys: "ACCESS:SECRET" pairs the proxy accepts.
  explicit OwnS3(std::vector<std::string> keys) {
    home_ = Env("TARNWELL_TEST_S3_HOME");
    port_ = FreeLoopbackPort();
    StartServer();
    process::Command proxy{
        .path = "/usr/bin/python3",
        .args = {home_ + "/sigproxy.py", "--listen", "127.0.0.1:0", "--port-file", dir_.str() + "/proxy.port",
                 "--upstream", "127.0.0.1:" + std::to_string(port_), "--log", dir_.str() + "/requests.jsonl",
                 "--data-dir", dir_.str() + "/data"}};
    // Through the environment: a command line is visible to every process, and the security test
    // watches them all.
    std::string all;
    for (auto& k : keys) all += k + "\n";
    proxy.env["SIGPROXY_KEYS"] = all;
    proxy.pipeStdout = proxy.pipeStderr = false;
    auto p = process::Process::Start(proxyCtx_, proxy);
    if (!p) throw std::runtime_error(p.error().Text());
    proxy_ = std::move(*p);
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_.path() / "proxy.port"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(dir_.path() / "proxy.port");
    std::string port;
    in >> port;
    if (port.empty()) throw std::runtime_error("the S3 proxy did not start");
    endpoint_ = "http://127.0.0.1:" + port;
  }
  ~OwnS3() {
    StopServer();
    proxyCtx_.Cancel();
    if (proxy_) (void)proxy_->Wait();
    releasePort();
  }

  void StartServer() {
    releasePort();
    serverCtx_ = Context::Background().WithCancel();
    process::Command cmd{.path = "node",
                         .args = {"--openssl-legacy-provider", home_ + "/node_modules/s3rver/bin/s3rver.js",
                                  "-d", dir_.str() + "/data", "-a", "127.0.0.1", "-p", std::to_string(port_),
                                  "--configure-bucket", "backups", "-s"}};
    cmd.pipeStdout = cmd.pipeStderr = false;
    auto p = process::Process::Start(serverCtx_, cmd);
    if (!p) throw std::runtime_error(p.error().Text());
    server_ = std::move(*p);
    for (int i = 0; i < 200 && !LoopbackListening(port_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!LoopbackListening(port_)) throw std::runtime_error("s3rver did not start");
  }
  // The port stays this server's while it is down: bound, never listening, so a connection to it is
  // refused as to a stopped server, and no other test's server can take it (the proxy would then take
  // that one for ours and answer aborts as if the server were back).
  void StopServer() {
    if (!server_) return;
    serverCtx_.Cancel();  // kills its process group
    (void)server_->Wait();
    server_.reset();
    holdPort();
  }

  const std::string& Endpoint() const { return endpoint_; }
  std::string DataDir() const { return dir_.str() + "/data"; }
  std::string RequestLog() const { return dir_.str() + "/requests.jsonl"; }
  // Whether the server is receiving a part of a multipart upload (its part files appear as they come).
  bool ReceivingParts() const {
    std::error_code ec;
    for (auto& up : std::filesystem::directory_iterator(DataDir() + "/backups/._S3rver_uploads", ec)) {
      for (auto& f : std::filesystem::directory_iterator(up.path(), ec)) {
        std::string n = f.path().filename().string();
        if (n != "key" && n != "metadata") return true;
      }
    }
    return false;
  }
  // Upload ids of the multipart uploads the server holds open, straight from its folder.
  std::vector<std::string> OpenUploadsOnDisk() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(DataDir() + "/backups/._S3rver_uploads", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  void holdPort() {
    held_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(held_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    for (int i = 0; i < 100 && ::bind(held_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void releasePort() {
    if (held_ >= 0) ::close(held_);
    held_ = -1;
  }

  TempDir dir_;
  std::string home_;
  int port_ = 0;
  int held_ = -1;  // the port while the server is down
  Context serverCtx_ = Context::Background().WithCancel();
  Context proxyCtx_ = Context::Background().WithCancel();
  std::unique_ptr<process::Process> server_, proxy_;
  std::string endpoint_;
};

}  // namespace tarnwell::testenv
