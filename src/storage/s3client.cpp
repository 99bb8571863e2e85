#include "storage/s3client.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "storage/s3xml.h"

namespace tarnwell::storage {

namespace {

constexpr size_t kMaxAnswerBytes = 16 << 20;  // S3 answers here are small XML documents
constexpr long kUploadBufferSize = 512 * 1024;
// Answers written to a sink arrive through this much memory: fewer, larger writes than curl's 16 KiB.
constexpr long kDownloadBufferSize = 256 * 1024;

std::once_flag curlInit;

struct Transfer {
  // Request body.
  std::string_view data;
  Body* window = nullptr;
  int64_t start = 0, length = 0, pos = 0;
  std::optional<Error> readErr;
  // Answer.
  S3Response* resp = nullptr;
  long status = 0;  // of the answer being received
  Sink* into = nullptr;
  std::optional<Error> writeErr;
  bool tooLarge = false;
  const Context* ctx = nullptr;
};

size_t readBody(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t want = std::min<int64_t>(int64_t(size * n), t->length - t->pos);
  if (want == 0) return 0;
  if (!t->window) {
    std::memcpy(buf, t->data.data() + t->pos, want);
    t->pos += int64_t(want);
    return want;
  }
  auto got = t->window->ReadAt(t->start + t->pos, std::span<char>(buf, want));
  if (!got) {
    t->readErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->readErr = Error("read: the body ended before its announced size");
    return CURL_READFUNC_ABORT;
  }
  t->pos += int64_t(*got);
  return *got;
}

int seekBody(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin != SEEK_SET || offset < 0 || offset > t->length) return CURL_SEEKFUNC_CANTSEEK;
  t->pos = offset;
  return CURL_SEEKFUNC_OK;
}

size_t writeAnswer(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->into && t->status >= 200 && t->status < 300) {
    auto st = t->into->WriteAt(t->resp->received, std::span<const char>(p, size * n));
    if (!st) {
      t->writeErr = st.error();
      return 0;
    }
    t->resp->received += int64_t(size * n);
    return size * n;
  }
  if (t->resp->body.size() + size * n > kMaxAnswerBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->resp->body.append(p, size * n);
  return size * n;
}

size_t headerLine(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {  // a new answer (after 100 Continue)
    t->resp->headers.clear();
    t->status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), t->status);
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers[ToLowerASCII(TrimSpace(line.substr(0, colon)))] = TrimSpace(line.substr(colon + 1));
  }
  return size * n;
}

int progressCheck(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return t->ctx->Done() ? 1 : 0;
}

bool retryableCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return true;
    default:
      return false;
  }
}

}  // namespace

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
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (cfg.region.empty()) cfg.region = "us-east-1";
  std::unique_ptr<S3Client> c(new S3Client(cfg));
  if (const char* ca = std::getenv("AWS_CA_BUNDLE"); ca && *ca) c->caBundle_ = ca;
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
  std::string_view rest = e.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  c->host_ = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos && rest[slash] == '/') {
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    c->basePath_ = std::string(path);
  }
  if (c->host_.empty() || c->host_.find('@') != std::string::npos) {
    return Fail(Error::Format("invalid endpoint {}: no host", Quote(cfg.endpoint)));
  }
  return c;
}

S3Client::~S3Client() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* S3Client::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void S3Client::giveHandle(CURL* h) {
  std::lock_guard lock(mu_);
  idle_.push_back(h);
}

S3Client::Target S3Client::TargetOf(const std::string& bucket, const std::string& key,
                                    const Pairs& query) const {
  Target t;
  std::string encKey = uriEncode(key, true);
  if (cfg_.pathStyle) {
    t.host = host_;
    t.path = basePath_ + "/" + uriEncode(bucket, false) + (key.empty() ? "" : "/" + encKey);
  } else {
    t.host = bucket + "." + host_;
    t.path = basePath_ + "/" + encKey;
  }
  t.url = scheme_ + "://" + t.host + t.path;
  if (!query.empty()) t.url += "?" + canonicalQuery(query);
  return t;
}

Result<S3Response> S3Client::Do(const Context& ctx, const S3Request& req) {
  for (int attemptNo = 1;; attemptNo++) {
    bool retryable = false;
    auto r = attempt(ctx, req, retryable);
    if (r || !retryable || attemptNo >= kMaxAttempts || ctx.Done()) return r;
    // 100 ms, then 200 ms: enough to ride over a restart of a proxy or a brief overload.
    if (!ctx.SleepFor(std::chrono::milliseconds(100 << (attemptNo - 1)))) return r;
  }
}

Result<S3Response> S3Client::attempt(const Context& ctx, const S3Request& req, bool& retryable) {
  retryable = false;
  std::string what = "s3 " + req.op + " " + req.bucket + (req.key.empty() ? "" : "/" + req.key);
  if (auto st = ctx.Err(); !st) return Fail(st.error().Wrap(what));
  auto creds = cfg_.credentials->Retrieve(ctx);
  if (!creds) return Fail(creds.error().Wrap("get credentials").Wrap(what));

  Target target = TargetOf(req.bucket, req.key, req.query);
  bool hasBody = req.method == "PUT" || req.method == "POST";
  int64_t length = req.window ? req.windowLength : int64_t(req.data.size());
  std::string payloadHash = req.payloadHash.empty() ? sha256Hex(req.data) : req.payloadHash;

  Pairs headers = req.headers;
  headers.emplace_back("host", target.host);
  headers.emplace_back("x-amz-content-sha256", payloadHash);
  if (!creds->session_token.empty()) headers.emplace_back("x-amz-security-token", creds->session_token);
  SigningInput in{req.method,
                  target.path,
                  req.query,
                  headers,
                  payloadHash,
                  std::chrono::system_clock::now(),
                  cfg_.region,
                  "s3",
                  creds->access_key_id,
                  creds->secret_access_key};
  Signed sig = SignV4(in);

  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, ("x-amz-date: " + sig.amzDate).c_str());
  list = curl_slist_append(list, ("Authorization: " + sig.authorization).c_str());
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  list = curl_slist_append(list, "Accept:");

  S3Response resp;
  Transfer t;
  t.data = req.data;
  t.window = req.window;
  t.start = req.windowOffset;
  t.length = length;
  t.resp = &resp;
  t.into = req.into;
  t.ctx = &ctx;

  CURL* h = takeHandle();
  if (!h) {
    curl_slist_free_all(list);
    return Fail(Error("curl: cannot create a handle").Wrap(what));
  }
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // keys are names, not paths to tidy up
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (!caBundle_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caBundle_.c_str());
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  }
  if (req.into) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
  if (req.stallSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(req.stallSeconds));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCheck);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // A handle whose transfer broke may hold a broken connection: drop it.
    curl_easy_cleanup(h);
  } else {
    giveHandle(h);
  }

  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Fail(ctx.Err().error().Wrap(what));
  if (t.readErr) return Fail(t.readErr->Wrap(what));
  if (t.writeErr) return Fail(t.writeErr->Wrap(what));
  if (t.tooLarge) return Fail(Error("answer too large").Wrap(what));
  if (rc != CURLE_OK) {
    retryable = retryableCurl(rc);
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail(Error(msg).Wrap(what));
  }
  if (resp.status >= 200 && resp.status < 300) return resp;

  S3Error se = ParseErrorAnswer(resp.status, resp.body);
  retryable = resp.status == 500 || resp.status == 502 || resp.status == 503 || resp.status == 504 ||
              resp.status == 429 || se.code == "RequestTimeout" || se.code == "SlowDown";
  std::string text = fmt::format("status {}: {}", resp.status, se.code);
  if (!se.message.empty()) text += ": " + se.message;
  return Fail(Error(text).With(se).Wrap(what));
}

}  // namespace tarnwell::storage
