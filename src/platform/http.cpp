#include "platform/http.h"

#include <curl/curl.h>

#include <mutex>

#include "base/strings.h"

namespace tarnwell::platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx;
  const HttpHandlers* h;
  CURL* curl;
  bool follow;
  bool redirect = false;  // the answer is a redirect whose body is dropped
  bool skipBody = false;
  bool stopped = false;  // the caller asked to stop reading
  bool sawLocation = false;
  int status = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) t->sawLocation = false;
  if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) t->sawLocation = true;
  if (line != "\r\n" && line != "\n") return size * n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return size * n;  // an interim answer; the real one follows
  // The resolved address is read once the transfer is over.
  if (t->follow && code >= 300 && code < 400 && t->sawLocation) {
    t->redirect = true;
    t->status = static_cast<int>(code);
    return size * n;
  }
  t->status = static_cast<int>(code);
  if (t->h->onStatus && !t->h->onStatus(t->status)) t->skipBody = true;
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->redirect) return size * n;
  if (t->skipBody || t->stopped) {
    t->stopped = true;
    return 0;
  }
  if (t->h->onBody && !t->h->onBody(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  return t->ctx->Done() ? 1 : 0;
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

}  // namespace

Result<URLParts> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Failf("out of memory");
  URLParts out;
  auto done = [&](Result<URLParts> r) {
    curl_url_cleanup(u);
    return r;
  };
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

bool IsLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

bool IsSecureOrLoopback(const URLParts& u) {
  return u.scheme == "https" || (u.scheme == "http" && IsLoopbackHost(u.host));
}

Result<int> HttpClient::Do(const Context& ctx, const HttpRequest& req, const HttpHandlers& h) const {
  globalInit();
  std::string url = req.url;
  std::string method = req.method;
  const std::string* body = req.body;
  for (int hop = 0;; ++hop) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    CURL* curl = curl_easy_init();
    if (!curl) return Failf("{} {}: cannot start a request", method, Quote(url));
    Transfer t{&ctx, &h, curl, opts_.followRedirects};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    // Only the headers the caller names: no default Accept, form content type or Expect.
    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    if (!hasHeader(req, "Accept")) hdrs = curl_slist_append(hdrs, "Accept:");
    if (!hasHeader(req, "Content-Type")) hdrs = curl_slist_append(hdrs, "Content-Type:");
    hdrs = curl_slist_append(hdrs, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    long timeoutMS = static_cast<long>(opts_.timeout.count());
    bool byDeadline = false;  // the context's deadline is the nearer limit
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
      if (left < 1) left = 1;
      if (timeoutMS == 0 || left < timeoutMS) {
        timeoutMS = static_cast<long>(left);
        byDeadline = true;
      }
    }
    if (timeoutMS > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMS);

    CURLcode rc = curl_easy_perform(curl);
    char* loc = nullptr;
    std::string next;
    if (rc == CURLE_OK && t.redirect && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) {
      next = loc;
    }
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(curl);

    if (rc == CURLE_WRITE_ERROR && t.stopped) return t.status;
    if (rc != CURLE_OK) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      if (rc == CURLE_OPERATION_TIMEDOUT && byDeadline) return Fail(DeadlineError());
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return Failf("{} {}: {}", method, Quote(url), why);
    }
    if (!t.redirect) return t.status;
    if (next.empty()) return Failf("{} {}: redirect without a usable address", method, Quote(url));
    if (hop >= 9) return Failf("{} {}: stopped after 10 redirects", method, Quote(url));
    if (opts_.allowRedirect) {
      if (auto st = opts_.allowRedirect(next); !st) return Fail(st.error());
    }
    if (t.status == 303 || ((t.status == 301 || t.status == 302) && method == "POST")) {
      method = "GET";
      body = nullptr;
    }
    url = next;
  }
}

}  // namespace tarnwell::platform
