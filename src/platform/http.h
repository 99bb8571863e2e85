// A small HTTP client for the report service, the update channel, webhooks and the S3 storage: one
// request at a time per call, bodies streamed both ways through callbacks, bound to a Context and to
// time limits. One source per OS carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

// A request body read piece by piece: size bytes, read(offset, buf) gives the bytes from offset on
// (fewer than asked is fine, none before the end is an error). It may be asked again from an earlier
// offset when the request has to be sent again on a fresh connection.
struct HttpBodySource {
  int64_t size = 0;
  std::function<Result<size_t>(int64_t offset, std::span<char> buf)> read;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // sent when set
  const HttpBodySource* source = nullptr;  // or this, sent with its size as Content-Length
  // An answer that moves no byte for this long fails (HttpTransportError::transient); zero for no limit.
  std::chrono::seconds stallLimit{0};
  // Bytes the transport moves at a time; zero for its default. Larger pieces mean fewer calls for
  // bodies of many megabytes.
  size_t sendPiece = 0;
  size_t receivePiece = 0;
};

struct HttpHandlers {
  // Called with each header of the final answer (names as sent), before onStatus.
  std::function<void(std::string_view name, std::string_view value)> onHeader;
  // Called once with the final status before any body byte; returning false skips the body.
  std::function<bool(int status)> onStatus;
  // Called with each piece of the body; returning false stops reading (not an error).
  std::function<bool(std::string_view chunk)> onBody;
};

// Attached to a failure that has no complete answer, findable with Error::Find<HttpTransportError>().
struct HttpTransportError {
  // What kind of failure, for a sentence a person can act on.
  enum class Cause { Other, Refused, NameNotFound, Secure, TimedOut };
  std::string reason;      // the transport's words, without the method and address
  bool transient = false;  // no connection, a broken or silent one, a time-out: trying again may work
  Cause cause = Cause::Other;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{0};         // overall limit per request; zero for none
  std::chrono::milliseconds connectTimeout{0};  // limit on making the connection; zero for the default
  bool followRedirects = false;                 // at most 10, each address passing allowRedirect
  std::function<Status(const std::string& url)> allowRedirect{};
  // Keep connections open between requests of this client (and its copies), from any thread.
  bool reuseConnections = false;
  // Send the path as given, without tidying "." and ".." segments (object keys are names, not paths).
  bool rawPath = false;
  std::string caFile{};  // certificates to trust instead of the system's; empty for the system's
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  const HttpOptions& Options() const { return opts_; }

  // Sends the request and gives the final status. A transport failure (including a time-out, a break
  // in the body or a failure to read the request body) is an error; a context that ends gives its own
  // error; an error of HttpBodySource::read is given as it is.
  Result<int> Do(const Context& ctx, const HttpRequest& req, const HttpHandlers& h) const;

  struct Pool;  // connections kept between requests

 private:
  HttpOptions opts_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace tarnwell::platform
