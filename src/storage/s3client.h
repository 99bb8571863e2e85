// A small S3 REST client over platform::HttpClient: signed requests, retries of passing failures, S3
// error answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ratelimit.h"
#include "platform/http.h"
#include "storage/credentials.h"
#include "storage/destination.h"
#include "storage/sigv4.h"

namespace tarnwell::storage {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Attached to errors of requests the service answered: findable with Error::Find<S3Error>().
struct S3Error {
  long status = 0;
  std::string code;  // "SignatureDoesNotMatch", "NoSuchKey", … ; "NotFound" for a bodiless 404
  std::string message;
};

struct S3ClientConfig {
  std::string region;    // "us-east-1" when empty
  std::string endpoint;  // base URL; empty: the provider's standard endpoint for the region
  bool pathStyle = false;
  std::shared_ptr<CredentialsProvider> credentials;
  // Signing times and the waits between attempts; null: the system's clock.
  std::shared_ptr<Clock> clock = nullptr;
};

struct S3Request {
  std::string op;  // for messages: "PutObject", "UploadPart", …
  std::string method;
  std::string bucket;
  std::string key;  // empty for bucket requests
  Pairs query;
  Pairs headers;
  // The body: either bytes in memory, or a window of a random-access body sent straight from it.
  std::string_view data;
  Body* window = nullptr;
  int64_t windowOffset = 0;
  int64_t windowLength = 0;
  std::string payloadHash;  // empty: SHA-256 of data (windows must say UNSIGNED-PAYLOAD)
  // The body of a 2xx answer goes here, from offset 0, instead of into S3Response::body; a failure to
  // write ends the request. Each attempt writes from 0 again.
  Sink* into = nullptr;
  // An answer that moves no byte for this long fails as a passing failure; 0: no limit.
  int stallSeconds = 0;
  // Every byte of the body sent and of a 2xx answer received waits here first, each attempt again; null:
  // no limit.
  RateLimit* limit = nullptr;
  // Told, on the sending thread, how far into the body a send has read (each attempt starts from 0).
  std::function<void(int64_t upTo)> onSent;
};

struct S3Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int64_t received = 0;  // bytes written to S3Request::into
};

class S3Client {
 public:
  static Result<std::unique_ptr<S3Client>> New(S3ClientConfig cfg);

  // Sends the request (again, for a passing failure, up to kMaxAttempts times) and returns a 2xx answer;
  // anything else is an error that names the operation and the key.
  Result<S3Response> Do(const Context& ctx, const S3Request& req);

  const std::string& Region() const { return cfg_.region; }
  const Clock& Time() const { return *cfg_.clock; }
  // The URL and Host header a request goes to (for tests of the addressing).
  struct Target {
    std::string url;
    std::string host;
    std::string path;  // as sent and signed
  };
  Target TargetOf(const std::string& bucket, const std::string& key, const Pairs& query) const;

  static constexpr int kMaxAttempts = 3;

 private:
  explicit S3Client(S3ClientConfig cfg, platform::HttpClient http)
      : cfg_(std::move(cfg)), http_(std::move(http)) {}
  Result<S3Response> attempt(const Context& ctx, const S3Request& req, bool& retryable);
  // The request's headers with the signature of its target, payload and credentials.
  Pairs signedHeaders(const S3Request& req, const Target& target, const Credentials& creds) const;
  // Sends one request and takes in its answer, whatever the status.
  Result<S3Response> exchange(const Context& ctx, const S3Request& req, const Target& target,
                              const Pairs& headers, bool& retryable);

  S3ClientConfig cfg_;
  std::string scheme_, host_, basePath_;  // from the endpoint
  platform::HttpClient http_;             // keeps its connections open between requests
};

// No answer at all, or an answer that says "try again".
bool passingFailure(const Error& e);

// The CRC32 of data as S3 writes it: base64 of the four big-endian bytes.
std::string crc32Base64(uint32_t crc);
uint32_t crcOf(std::string_view data);
// A header of an answer (names in lower case), or "".
std::string header(const S3Response& r, const std::string& name);
// An ETag without its quotes.
std::string trimQuotes(std::string_view s);

}  // namespace tarnwell::storage
