// A loopback HTTP server for client tests: every request is recorded (method, path, headers, body) and
// answered by the handler a test installs for its path.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testenv {

// A copy of one request, taken before its handler runs, so a test can read it after the exchange
// is over.
struct Recorded {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // The name is looked up as given while the keys are stored in lower case, so ask for
  // "user-agent", not "User-Agent". A missing header and an empty one both give ""; Has tells them
  // apart.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  RecordingServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        std::string key;
        for (char c : k) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent more than once keeps only the value met last.
        r.headers[key] = v;
      }
      // The handler is copied under the lock and called after it is released, so it may itself
      // call On or Requests without a deadlock.
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        auto it = handlers_.find(req.method + " " + req.path);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
        res.set_content("{\"error\":\"not here\"}", "application/json");
      }
    };
    // Short waits on idle connections, so that stopping the server is quick.
    svr_.set_keep_alive_timeout(1);
    svr_.set_read_timeout(1, 0);
    svr_.set_write_timeout(1, 0);
    svr_.Get(".*", record);
    svr_.Post(".*", record);
    svr_.Put(".*", record);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so URL is valid once the constructor returns.
    // The wait below keeps the destructor from calling stop before the server is listening.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    // Stopping makes the listen call return; without it the join would wait forever.
    svr_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Installs the answer for "METHOD /path".
  void On(const std::string& methodAndPath, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[methodAndPath] = std::move(h);
  }
  // A fixed answer.
  void Answer(const std::string& methodAndPath, int status, std::string body,
              std::string type = "application/json") {
    On(methodAndPath, [status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  // Guards handlers_ and requests_, which the server's threads and the test's thread both use.
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Recorded> requests_;
};

}  // namespace tarnwell::testenv
