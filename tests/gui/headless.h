// `tarnwell --headless` started for a test in its own data folder, reached through its page bridge.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "process/process.h"
#include "gui/bridge.h"
#include "support/testenv.h"

namespace tarnwell::testenv {

// The constructor returns only after the program has printed its address, so a test can call the
// bridge at once. Call makes its own client and reads only fields set by then, so a test may use
// it from two threads.
class Headless {
 public:
  explicit Headless(std::map<std::string, std::string> env, std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args{"--headless"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto p = process::Process::Start(Context::Background(), {.path = TARNWELL_BIN, .args = args, .env = env});
    if (!p) throw std::runtime_error(p.error().Text());
    proc_ = std::move(*p);
    // Stderr is drained for as long as the child lives, since a full pipe would stall it. err_ is
    // shared with the test's thread, hence the lock.
    errReader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(proc_->Stderr().Native(), buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
    std::string line;
    char c;
    while (::read(proc_->Stdout().Native(), &c, 1) == 1 && c != '\n') line += c;
    auto at = line.find("http://");
    if (at == std::string::npos) throw std::runtime_error("no address printed: " + line + " / " + Stderr());
    url_ = line.substr(at);
    port_ = std::stoi(url_.substr(url_.find(':', 7) + 1));
    token_ = url_.substr(url_.find("token=") + 6);
  }
  ~Headless() {
    // Stop comes before the join: the reader's loop ends only when the child's stderr closes.
    Stop();
    if (errReader_.joinable()) errReader_.join();
  }
  // SIGTERM, then the exit status.
  int Stop() {
    // A repeated call, such as the destructor's after a test's own, must not signal a pid that was
    // already waited for.
    if (!proc_ || stopped_) return exit_;
    ::kill(proc_->Pid(), SIGTERM);
    (void)proc_->Wait();
    stopped_ = true;
    exit_ = proc_->ExitCode();
    return exit_;
  }
  pid_t Pid() const { return proc_->Pid(); }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // A bridge call as the page makes it; failures come back as (status, {kind, field, message, detail}).
  struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return body.empty() ? nlohmann::json() : nlohmann::json::parse(body); }
    // The sentence of a refusal (the body itself when it is not the service's error shape).
    std::string message() const {
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"].get<std::string>();
      return body;
    }
  };
  Answer Call(const std::string& method, nlohmann::json args = nlohmann::json::array(),
              httplib::Headers headers = {}, bool withToken = true) {
    httplib::Client c("127.0.0.1", port_);
    // RunJob answers only when its backup has ended, so the wait is long.
    c.set_read_timeout(300, 0);
    if (withToken) headers.emplace("X-Tarnwell-Token", token_);
    nlohmann::json body = {{"method", std::string(gui::kServiceName) + "." + method}, {"args", args}};
    auto r = c.Post("/call", headers, body.dump(), "application/json");
    // Status 0 means that no HTTP answer came.
    if (!r) return {0, "transport error"};
    return {r->status, r->body};
  }

 private:
  std::unique_ptr<process::Process> proc_;
  std::thread errReader_;
  std::mutex mu_;
  std::string err_;
  std::string url_, token_;
  int port_ = 0;
  bool stopped_ = false;
  int exit_ = -1;
};

}  // namespace tarnwell::testenv
