#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "platform/http.h"

namespace tarnwell::platform {

// Idle easy handles: each keeps its connection open for the next request to the same host.
struct HttpClient::Pool {
  // Guards idle. A handle in use is out of the list, so transfers run without the lock.
  std::mutex mu;
  std::vector<CURL*> idle;
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

namespace {

void globalInit() {
  // Several threads may make their first request together; call_once lets one initialise libcurl
  // while the others wait.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on Do's stack for one hop. libcurl holds its address as the callbacks' user pointer and
// calls them inside curl_easy_perform on the same thread, so no lock is needed.
struct Transfer {
  const Context* ctx = nullptr;
  const HttpHandlers* h = nullptr;
  CURL* curl = nullptr;
  bool follow = false;
  bool redirect = false;  // the answer is a redirect whose body is dropped
  bool skipBody = false;
  bool stopped = false;  // the caller asked to stop reading
  bool sawLocation = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the answer being received
  // The request body read from a source.
  const HttpBodySource* source = nullptr;
  // Offset of the next byte to send; onRead advances it and onSeek sets it back.
  int64_t pos = 0;
  // Keeps the source's own error, since libcurl would report just an aborted callback.
  std::optional<Error> readErr;
};

// The answer is final (not interim, not a redirect being followed): its headers and status go out.
void finalAnswer(Transfer* t, int code) {
  t->status = code;
  if (t->h->onHeader) {
    for (const auto& [k, v] : t->headers) t->h->onHeader(k, v);
  }
  // A refusal is only noted here; onWrite ends the transfer if body bytes arrive.
  if (t->h->onStatus && !t->h->onStatus(t->status)) t->skipBody = true;
}

// libcurl hands over one whole header line per call, without a terminating zero. Returning
// anything but size * n would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) {  // a new answer (after an interim one or a redirect)
    t->sawLocation = false;
    t->headers.clear();
    return size * n;
  }
  if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) t->sawLocation = true;
  if (line != "\r\n" && line != "\n") {
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
    return size * n;
  }
  // The blank line closes a header block, and by now the status code is known.
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return size * n;  // an interim answer; the real one follows
  // The resolved address is read once the transfer is over.
  if (t->follow && code >= 300 && code < 400 && t->sawLocation) {
    t->redirect = true;
    t->status = static_cast<int>(code);
    return size * n;
  }
  finalAnswer(t, static_cast<int>(code));
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  // Claiming the bytes lets the transfer finish normally, so its handle can go back to the pool.
  if (t->redirect) return size * n;
  if (t->skipBody || t->stopped) {
    // Taking fewer bytes than offered makes libcurl fail with CURLE_WRITE_ERROR; stopped tells
    // hopOutcome that this was wanted.
    t->stopped = true;
    return 0;
  }
  if (t->h->onBody && !t->h->onBody(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  // Never asks past the announced size: with size 100, pos 90 and room for 64, want is 10. At pos
  // 100 it is 0, which tells libcurl the body is complete.
  size_t want = static_cast<size_t>(std::min<int64_t>(int64_t(size * n), t->source->size - t->pos));
  if (want == 0) return 0;
  auto got = t->source->read(t->pos, std::span<char>(buf, want));
  if (!got) {
    t->readErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  // Returning 0 here would look like a normal end of the body, so it becomes an error instead.
  if (*got == 0) {
    t->readErr = Error("read: the body ended before its announced size");
    return CURL_READFUNC_ABORT;
  }
  t->pos += static_cast<int64_t>(*got);
  return *got;
}

// Asked when a request goes again on a new connection (a kept one closed under it).
int onSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset < 0 || offset > t->source->size) return CURL_SEEKFUNC_CANTSEEK;
  // Moving pos is enough, as onRead passes it to the source on every call.
  t->pos = offset;
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  // A non-zero answer aborts the transfer. libcurl also calls this while no data moves, so a
  // silent server does not hold up cancellation.
  return t->ctx->Done() ? 1 : 0;
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Failures outside this list, such as a refused certificate, are reported as not worth repeating.
bool transientCode(CURLcode rc) {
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

HttpTransportError::Cause causeOf(CURLcode rc) {
  using C = HttpTransportError::Cause;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return C::Refused;
    case CURLE_COULDNT_RESOLVE_HOST:
      return C::NameNotFound;
    case CURLE_OPERATION_TIMEDOUT:
      return C::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return C::Secure;
    default:
      return C::Other;
  }
}

CURL* takeHandle(HttpClient::Pool* pool) {
  if (pool) {
    std::lock_guard lock(pool->mu);
    if (!pool->idle.empty()) {
      CURL* h = pool->idle.back();
      pool->idle.pop_back();
      // Reset clears the options, among them pointers to the previous hop's Transfer and header
      // list, but keeps live connections.
      curl_easy_reset(h);
      return h;
    }
  }
  return curl_easy_init();
}

// A handle whose transfer broke may hold a broken connection: only good ones go back.
void giveHandle(HttpClient::Pool* pool, CURL* h, bool good) {
  if (pool && good) {
    std::lock_guard lock(pool->mu);
    pool->idle.push_back(h);
    return;
  }
  curl_easy_cleanup(h);
}

// One hop of a request: what it sends and what came back.
struct Hop {
  // Do rewrites these fields between hops; body and source are borrowed from the request and must
  // outlive the call.
  std::string url;
  std::string method;
  const std::string* body;
  const HttpBodySource* source;
};

void setMethodAndBody(CURL* curl, const Hop& hop, Transfer& t, const HttpRequest& req) {
  if (hop.source) {
    // Sent as read, PUT or POST alike: the method is named below.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // The announced size lets libcurl send a Content-Length rather than a chunked body.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hop.source->size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
    if (req.sendPiece > 0) curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(req.sendPiece));
    // UPLOAD alone would send PUT; this replaces the method word and leaves the upload as it is.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    return;
  }
  if (hop.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body) {
    // libcurl keeps this pointer without copying, so the string must stay unchanged until the
    // transfer ends. The size is given apart, so zero bytes in the body are sent too.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
  } else if (hop.method == "POST") {
    // An explicit zero makes an empty POST; otherwise libcurl would look to its read callback for
    // a body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
}

// Only the headers the caller names: no default Accept, form content type or Expect (no 100-continue
// round trip).
curl_slist* headerList(const HttpRequest& req) {
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // A name with a colon and no value tells libcurl to leave out the header it would add itself.
  if (!hasHeader(req, "Accept")) hdrs = curl_slist_append(hdrs, "Accept:");
  if (!hasHeader(req, "Content-Type")) hdrs = curl_slist_append(hdrs, "Content-Type:");
  return curl_slist_append(hdrs, "Expect:");
}

void setCallbacks(CURL* curl, Transfer& t) {
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // libcurl skips the progress callback unless this is 0, and cancellation depends on it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
}

void setTransportOptions(CURL* curl, const HttpOptions& opts, const HttpRequest& req) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (opts.rawPath) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (opts.connectTimeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
  }
  if (!opts.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, opts.caFile.c_str());
  if (req.receivePiece > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(req.receivePiece));
  if (req.stallLimit.count() > 0) {
    // Under one byte a second for the whole stall limit ends in CURLE_OPERATION_TIMEDOUT, which
    // transientCode accepts.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallLimit.count()));
  }
}

// The nearer of the client's time limit and the context's deadline; true when it is the deadline.
bool setTimeLimit(CURL* curl, const Context& ctx, std::chrono::milliseconds timeout) {
  long timeoutMS = static_cast<long>(timeout.count());
  bool byDeadline = false;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    // A deadline already passed still needs a positive value, because 0 means no limit to libcurl.
    if (left < 1) left = 1;
    // With a limit of 30000 ms and 5000 ms left, 5000 is set and the result is true; with no limit
    // of its own, the deadline wins.
    if (timeoutMS == 0 || left < timeoutMS) {
      timeoutMS = static_cast<long>(left);
      byDeadline = true;
    }
  }
  if (timeoutMS > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMS);
  return byDeadline;
}

// What one hop ended with.
struct HopResult {
  CURLcode rc = CURLE_OK;
  bool byDeadline = false;
  std::string why;   // the transport's words when rc is not CURLE_OK
  std::string next;  // the address of a redirect to follow
};

Result<int> hopOutcome(const Context& ctx, const Hop& hop, const Transfer& t, const HopResult& r) {
  if (r.rc == CURLE_OK) return t.status;
  if (r.rc == CURLE_WRITE_ERROR && t.stopped) return t.status;
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (t.readErr) return Fail(*t.readErr);
  if (r.rc == CURLE_OPERATION_TIMEDOUT && r.byDeadline) return Fail(DeadlineError());
  return Fail(Error::Format("{} {}: {}", hop.method, Quote(hop.url), r.why)
                  .With(HttpTransportError{r.why, transientCode(r.rc), causeOf(r.rc)}));
}

}  // namespace

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)) {
  // Copies of the client share this pool. Without it, every hop makes its own handle and cleans it
  // up.
  if (opts_.reuseConnections) pool_ = std::make_shared<Pool>();
}

Result<URLParts> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Failf("out of memory");
  URLParts out;
  // Each return from here on goes through done, so the URL handle is freed on every path.
  auto done = [&](Result<URLParts> r) {
    curl_url_cleanup(u);
    return r;
  };
  // The flag accepts schemes libcurl cannot transfer, leaving the choice of scheme to the caller.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return done(Failf("invalid URL {}", Quote(url)));
  }
  char* part = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
    out.scheme = ToLowerASCII(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    out.host = ToLowerASCII(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &part, 0) == CURLUE_OK && part) {
    out.full = part;
    curl_free(part);
  }
  if (out.host.empty() || out.scheme.empty()) return done(Failf("invalid URL {}", Quote(url)));
  return done(out);
}

Result<int> HttpClient::Do(const Context& ctx, const HttpRequest& req, const HttpHandlers& h) const {
  globalInit();
  Hop hop{req.url, req.method, req.body, req.source};
  for (int n = 0;; ++n) {
    // Checked before each hop, so an ended context starts no further request.
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    CURL* curl = takeHandle(pool_.get());
    if (!curl) return Failf("{} {}: cannot start a request", hop.method, Quote(hop.url));
    Transfer t;
    t.ctx = &ctx;
    t.h = &h;
    t.curl = curl;
    t.follow = opts_.followRedirects;
    t.source = hop.source;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    setTransportOptions(curl, opts_, req);
    setMethodAndBody(curl, hop, t, req);
    curl_slist* hdrs = headerList(req);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
    setCallbacks(curl, t);
    HopResult r;
    r.byDeadline = setTimeLimit(curl, ctx, opts_.timeout);

    r.rc = curl_easy_perform(curl);
    char* loc = nullptr;
    // The address comes back absolute, with a relative Location already resolved. It belongs to
    // the handle, hence the copy before giveHandle.
    if (r.rc == CURLE_OK && t.redirect && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) {
      r.next = loc;
    }
    if (r.rc != CURLE_OK) r.why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(r.rc));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);  // errbuf ends with this hop
    // libcurl does not copy the header list, so it can be freed only after the transfer.
    curl_slist_free_all(hdrs);
    // A body the caller stopped also ends with an error code, so its handle is closed: unread
    // bytes may remain on the connection.
    giveHandle(pool_.get(), curl, r.rc == CURLE_OK);

    if (r.rc != CURLE_OK || !t.redirect) return hopOutcome(ctx, hop, t, r);
    if (r.next.empty()) return Failf("{} {}: redirect without a usable address", hop.method, Quote(hop.url));
    // n is 9 on the tenth request, and a redirect in its answer ends the loop.
    if (n >= 9) return Failf("{} {}: stopped after 10 redirects", hop.method, Quote(hop.url));
    if (opts_.allowRedirect) {
      if (auto st = opts_.allowRedirect(r.next); !st) return Fail(st.error());
    }
    // A POST answered with 302 goes on as a GET without body; a PUT answered with 302, or a POST
    // with 307, is repeated with its body.
    if (t.status == 303 || ((t.status == 301 || t.status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body = nullptr;
      hop.source = nullptr;
    }
    // The next pass builds a new Transfer, so a source is read again from offset 0.
    hop.url = r.next;
  }
}

}  // namespace tarnwell::platform
