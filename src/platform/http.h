// A small HTTP client over libcurl for the report service and the update channel: one request at a
// time, the answer streamed to callbacks, bound to a Context and an overall time limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell::platform {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without port, lower case
  std::string full;    // the URL written out again
};
// Parses an absolute URL; fails when it is not one or has no host.
Result<URLParts> ParseURL(const std::string& url);
// "localhost" or "127.0.0.1".
bool IsLoopbackHost(std::string_view host);
// https, or http to a loopback host.
bool IsSecureOrLoopback(const URLParts& u);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // sent when set
};

struct HttpHandlers {
  // Called once with the final status before any body byte; returning false skips the body.
  std::function<bool(int status)> onStatus;
  // Called with each piece of the body; returning false stops reading (not an error).
  std::function<bool(std::string_view chunk)> onBody;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{0};  // overall limit per request; zero for none
  bool followRedirects = false;          // at most 10, each address passing allowRedirect
  std::function<Status(const std::string& url)> allowRedirect{};
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {}) : opts_(std::move(opts)) {}
  const HttpOptions& Options() const { return opts_; }

  // Sends the request and gives the final status. A transport failure (including a time-out or a
  // break in the body) is an error; a context that ends gives its own error.
  Result<int> Do(const Context& ctx, const HttpRequest& req, const HttpHandlers& h) const;

 private:
  HttpOptions opts_;
};

}  // namespace tarnwell::platform
