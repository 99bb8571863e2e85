/*
 * Builds, signs and sends HTTP requests to an S3-compatible service and turns each answer into a
 * response or a described error. Do runs attempt under a retry policy; an attempt fetches
 * credentials, works out the target, signs the headers and hands them to exchange, which moves the
 * bytes. Request bodies are pulled through a source that may be paced by a rate limit, and answers
 * are pushed into Answer, which picks the caller's sink or memory. One retryable flag, owned by Do
 * and passed down by reference, carries the verdict on a failure back up. The small helpers at
 * namespace level cover entity tags, headers and CRC32 values.
 */
#include "storage/s3client.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/clock.h"
#include "base/retry.h"
#include "base/strings.h"
#include "platform/env.h"

#include "storage/s3xml.h"

namespace tarnwell::storage {

namespace {

constexpr size_t kMaxAnswerBytes = 16 << 20;  // S3 answers here are small XML documents
constexpr size_t kUploadPiece = 512 * 1024;
// Answers written to a sink arrive in pieces this large: fewer, larger writes than the default 16 KiB.
constexpr size_t kDownloadPiece = 256 * 1024;

// The answer as it arrives.
struct Answer {
  S3Response* resp = nullptr;
  Sink* into = nullptr;
  RateLimit* limit = nullptr;
  const Context* ctx = nullptr;
  // Set when the sink or the limit stopped the answer, so that exchange can report that error.
  std::optional<Error> writeErr{};
  bool tooLarge = false;

  // Relies on onStatus having stored the status before the first piece arrives. Returning false
  // ends the answer, with the reason left in writeErr or tooLarge.
  bool body(std::string_view piece) {
    if (into && resp->status >= 200 && resp->status < 300) {
      // Waiting here leaves the bytes in the socket: the server's sending slows to the limit.
      if (limit) {
        if (auto st = limit->Take(*ctx, int64_t(piece.size())); !st) {
          writeErr = st.error();
          return false;
        }
      }
      // The running count is also the next offset, so pieces land one after another. Each attempt
      // has a fresh S3Response and so starts at 0 again.
      auto st = into->WriteAt(resp->received, std::span<const char>(piece.data(), piece.size()));
      if (!st) {
        writeErr = st.error();
        return false;
      }
      resp->received += int64_t(piece.size());
      return true;
    }
    // A non-2xx answer comes here even when there is a sink, so an error document is kept for
    // parsing and never written into the caller's data. The size is checked before appending,
    // which keeps the body within the cap.
    if (resp->body.size() + piece.size() > kMaxAnswerBytes) {
      tooLarge = true;
      return false;
    }
    resp->body.append(piece);
    return true;
  }
};

// The request body: bytes in memory or a window of a random-access body.
platform::HttpBodySource bodySource(const S3Request& req) {
  platform::HttpBodySource src;
  if (!req.window) {
    src.size = int64_t(req.data.size());
    // If data is a view, as in S3Request, only the view is captured: the caller's bytes must stay
    // alive until the send ends. off must not pass the end, because the subtraction is unsigned;
    // at the end it gives 0 bytes.
    src.read = [data = req.data](int64_t off, std::span<char> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), data.size() - size_t(off));
      std::memcpy(buf.data(), data.data() + off, n);
      return n;
    };
    return src;
  }
  src.size = req.windowLength;
  // Offsets here count from the window's start: with windowOffset 5242880, off 100 reads the body
  // at 5242980.
  src.read = [w = req.window, start = req.windowOffset](int64_t off, std::span<char> buf) {
    return w->ReadAt(start + off, buf);
  };
  return src;
}

// The body read through the request's limit, a piece at a time, and its reach told to onSent.
void pace(platform::HttpBodySource& src, const Context& ctx, const S3Request& req) {
  if (!req.limit && !req.onSent) return;
  // ctx and req are held by reference, so the wrapped source must not outlive the exchange call
  // that made it.
  src.read = [&ctx, &req, read = std::move(src.read)](int64_t off, std::span<char> buf) -> Result<size_t> {
    if (req.limit) buf = buf.first(std::min(buf.size(), req.limit->Piece(buf.size())));
    auto n = read(off, buf);
    if (!n) return n;
    if (req.limit) {
      // The charge comes after the read, when the true count is known, but before the bytes are
      // handed over for sending.
      if (auto st = req.limit->Take(ctx, int64_t(*n)); !st) return Fail(st.error());
    }
    // This is a position, not an amount: 1000 bytes read at offset 4000 report 5000. A retry
    // reports low positions again, so a listener must not add them up.
    if (req.onSent) req.onSent(off + int64_t(*n));
    return n;
  };
}

}  // namespace

// An error without an S3Error counts as passing, even one raised locally, such as a failed
// credentials lookup. Callers must first rule out causes of their own, as
// RangedDownload::judgeFailure does with a refused write or an ended context.
bool passingFailure(const Error& e) {
  const S3Error* se = e.Find<S3Error>();
  if (!se) return true;
  return se->status == 500 || se->status == 502 || se->status == 503 || se->status == 504 ||
         se->status == 429;
}

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string header(const S3Response& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

uint32_t crcOf(std::string_view data) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB a call; parts are far smaller, but stay correct anyway.
  while (!data.empty()) {
    auto n = std::min<size_t>(data.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), uInt(n));
    data.remove_prefix(n);
  }
  return uint32_t(c);
}

// Four bytes are 32 bits: five full groups of six, then two bits shifted up into a sixth
// character, then "==" as padding. A crc of 1 gives "AAAAAQ==".
std::string crc32Base64(uint32_t crc) {
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char b[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
  std::string out;
  out += b64[b[0] >> 2];
  out += b64[((b[0] & 3) << 4) | (b[1] >> 4)];
  out += b64[((b[1] & 15) << 2) | (b[2] >> 6)];
  out += b64[b[2] & 63];
  out += b64[b[3] >> 2];
  out += b64[(b[3] & 3) << 4];
  out += "==";
  return out;
}

Result<std::unique_ptr<S3Client>> S3Client::New(S3ClientConfig cfg) {
  if (cfg.region.empty()) cfg.region = "us-east-1";
  if (!cfg.clock) cfg.clock = SystemClock();
  platform::HttpOptions http;
  http.connectTimeout = std::chrono::seconds(30);
  http.reuseConnections = true;  // parallel parts and ranges each keep a connection
  http.rawPath = true;           // keys are names, not paths to tidy up
  if (auto ca = platform::Getenv("AWS_CA_BUNDLE"); !ca.empty()) http.caFile = ca;  // as the AWS tools read it
  // The defaults above must be filled in before this, since the client keeps its own copy of cfg.
  // The local cfg has to stay intact too: the endpoint is still parsed from it below.
  std::unique_ptr<S3Client> c(new S3Client(cfg, platform::HttpClient(std::move(http))));
  if (cfg.endpoint.empty()) {
    c->scheme_ = "https";
    c->host_ = "s3." + cfg.region + ".amazonaws.com";
    return c;
  }
  std::string_view e = cfg.endpoint;
  auto sep = e.find("://");
  if (sep == std::string_view::npos)
    return Fail(Error::Format("invalid endpoint {}: no http:// or https://", Quote(cfg.endpoint)));
  c->scheme_ = ToLowerASCII(e.substr(0, sep));
  if (c->scheme_ != "http" && c->scheme_ != "https") {
    return Fail(Error::Format("invalid endpoint {}: scheme {}", Quote(cfg.endpoint), Quote(c->scheme_)));
  }
  // With "minio:9000/store/?x=1" left after the scheme, the host becomes "minio:9000" and the base
  // path "/store". The port stays in the host; query and fragment are dropped.
  std::string_view rest = e.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  c->host_ = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos && rest[slash] == '/') {
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    c->basePath_ = std::string(path);
  }
  // An endpoint with user information before an "@" is refused as well, under the same message as
  // an empty host.
  if (c->host_.empty() || c->host_.find('@') != std::string::npos) {
    return Fail(Error::Format("invalid endpoint {}: no host", Quote(cfg.endpoint)));
  }
  return c;
}

S3Client::Target S3Client::TargetOf(const std::string& bucket, const std::string& key,
                                    const Pairs& query) const {
  Target t;
  std::string encKey = uriEncode(key, true);
  // For bucket "b", key "k" and base path "/store", path style gives "/store/b/k" on the
  // endpoint's host; otherwise the host gains the prefix "b." and the path is "/store/k".
  if (cfg_.pathStyle) {
    t.host = host_;
    t.path = basePath_ + "/" + uriEncode(bucket, false) + (key.empty() ? "" : "/" + encKey);
  } else {
    t.host = bucket + "." + host_;
    t.path = basePath_ + "/" + encKey;
  }
  // The same path string goes into the URL and into the signature. If the two differed, the
  // service would reject the request.
  t.url = scheme_ + "://" + t.host + t.path;
  if (!query.empty()) t.url += "?" + canonicalQuery(query);
  return t;
}

Result<S3Response> S3Client::Do(const Context& ctx, const S3Request& req) {
  // 100 ms, then 200 ms: enough to ride over a restart of a proxy or a brief overload. A cut wait answers
  // the failure it followed.
  bool retryable = false;
  RetryPolicy p{.attempts = kMaxAttempts,
                .first_wait = std::chrono::milliseconds(100),
                .retryable = [&](const Error&) { return retryable && !ctx.Done(); },
                .end_says_context = false};
  return Retry<S3Response>(ctx, *cfg_.clock, p, [&](int) {
    // Cleared for each attempt, so an earlier passing failure cannot make a later final one look
    // retryable.
    retryable = false;
    return attempt(ctx, req, retryable);
  });
}

Pairs S3Client::signedHeaders(const S3Request& req, const Target& target, const Credentials& creds) const {
  std::string payloadHash = req.payloadHash.empty() ? sha256Hex(req.data) : req.payloadHash;
  Pairs headers = req.headers;
  // Headers that the signature must cover have to join the list before SignV4 runs. The date and
  // Authorization come out of the signing, so they are added after it.
  headers.emplace_back("host", target.host);
  headers.emplace_back("x-amz-content-sha256", payloadHash);
  if (!creds.session_token.empty()) headers.emplace_back("x-amz-security-token", creds.session_token);
  SigningInput in{req.method,
                  target.path,
                  req.query,
                  headers,
                  payloadHash,
                  cfg_.clock->Now(),
                  cfg_.region,
                  "s3",
                  creds.access_key_id,
                  creds.secret_access_key};
  Signed sig = SignV4(in);
  headers.emplace_back("x-amz-date", sig.amzDate);
  headers.emplace_back("Authorization", sig.authorization);
  return headers;
}

Result<S3Response> S3Client::exchange(const Context& ctx, const S3Request& req, const Target& target,
                                      const Pairs& headers, bool& retryable) {
  platform::HttpRequest hr;
  hr.method = req.method;
  hr.url = target.url;
  hr.headers = headers;
  platform::HttpBodySource src;
  // Under a limit, pieces small enough that each wait is short and the bytes flow evenly.
  if (req.method == "PUT" || req.method == "POST") {
    // hr keeps a pointer to src, which is therefore declared outside this block and lives until
    // the transport returns.
    src = bodySource(req);
    pace(src, ctx, req);
    hr.source = &src;
    hr.sendPiece = req.limit ? req.limit->Piece(kUploadPiece) : kUploadPiece;
  }
  if (req.into) hr.receivePiece = req.limit ? req.limit->Piece(kDownloadPiece) : kDownloadPiece;
  hr.stallLimit = std::chrono::seconds(req.stallSeconds);

  S3Response resp;
  Answer answer{&resp, req.into, req.limit, &ctx};
  platform::HttpHandlers h;
  h.onHeader = [&](std::string_view k, std::string_view v) { resp.headers[ToLowerASCII(k)] = std::string(v); };
  h.onStatus = [&](int status) {
    resp.status = status;
    return true;
  };
  h.onBody = [&](std::string_view piece) { return answer.body(piece); };
  auto status = http_.Do(ctx, hr, h);
  if (!status) {
    // Checked first, so a cancelled or expired context is reported as such and not as a transport
    // failure.
    if (ctx.Done()) return Fail(ctx.Err().error());
    const auto* te = status.error().Find<platform::HttpTransportError>();
    if (!te) return Fail(status.error());  // the body could not be read
    retryable = te->transient;
    // The transport's words without the method and address; its kind stays, for what a person is told.
    return Fail(Error(te->reason).With(*te));
  }
  // retryable is still false here: a sink that failed or an oversized answer is not asked for
  // again.
  if (answer.writeErr) return Fail(*answer.writeErr);
  if (answer.tooLarge) return Fail(Error("answer too large"));
  resp.status = *status;
  return resp;
}

Result<S3Response> S3Client::attempt(const Context& ctx, const S3Request& req, bool& retryable) {
  retryable = false;
  std::string what = "s3 " + req.op + " " + req.bucket + (req.key.empty() ? "" : "/" + req.key);
  if (auto st = ctx.Err(); !st) return Fail(st.error().Wrap(what));
  // Credentials are fetched for each attempt, and the signing time is read anew, so a retry does
  // not reuse an old signature.
  auto creds = cfg_.credentials->Retrieve(ctx);
  if (!creds) return Fail(creds.error().Wrap("get credentials").Wrap(what));

  Target target = TargetOf(req.bucket, req.key, req.query);
  auto resp = exchange(ctx, req, target, signedHeaders(req, target, *creds), retryable);
  if (!resp) return Fail(resp.error().Wrap(what));
  if (resp->status >= 200 && resp->status < 300) return resp;

  S3Error se = ParseErrorAnswer(resp->status, resp->body);
  // The code counts besides the status, because a service can send RequestTimeout with status 400,
  // which would otherwise be final.
  retryable = resp->status == 500 || resp->status == 502 || resp->status == 503 || resp->status == 504 ||
              resp->status == 429 || se.code == "RequestTimeout" || se.code == "SlowDown";
  std::string text = fmt::format("status {}: {}", resp->status, se.code);
  if (!se.message.empty()) text += ": " + se.message;
  // The attached S3Error lets callers test the status after the wrapping, as passingFailure does;
  // the text reads like "status 404: NoSuchKey", plus the service's message if there is one.
  return Fail(Error(text).With(se).Wrap(what));
}

}  // namespace tarnwell::storage
