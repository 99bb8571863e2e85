// HttpClient on WinHTTP. Each call is started in WinHTTP's asynchronous mode and waited for here, so that
// the context and the client's time limit end a request at once, whatever WinHTTP is blocked on.
// Redirects are never followed by WinHTTP itself: this code follows them so that allowRedirect sees
// every address.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/strings.h"
#include "platform/http.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

// Certificates read from a PEM file, trusted instead of the system's.
struct CAStore {
  HCERTSTORE store = nullptr;
  ~CAStore() {
    if (store) CertCloseStore(store, 0);
  }
};

Result<std::shared_ptr<CAStore>> loadCAFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(Widen(path)), std::ios::binary);
  if (!in) return Failf("open {}: cannot read the certificate file", Quote(path));
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  auto ca = std::make_shared<CAStore>();
  ca->store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!ca->store) return Fail(LastError().Wrapf("open {}", Quote(path)));
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  int added = 0;
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
    size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    const std::string block = pem.substr(at, stop + end.size() - at);
    DWORD n = 0;
    if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr,
                              nullptr)) {
      continue;
    }
    std::string der(n, '\0');
    if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(ca->store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), n,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) return Failf("{}: no certificate in PEM form", Quote(path));
  return ca;
}

}  // namespace

// The WinHTTP session (WinHTTP keeps idle connections per session) and a connection handle per
// scheme, host and port, with the certificates of caFile once read.
struct HttpClient::Pool {
  std::mutex mu;
  HINTERNET session = nullptr;
  std::map<std::string, HINTERNET> connects;
  std::shared_ptr<CAStore> ca;
  ~Pool() {
    for (auto& [k, c] : connects) WinHttpCloseHandle(c);
    if (session) WinHttpCloseHandle(session);
  }
};

namespace {

// ---- addresses

struct Target {
  std::string scheme;    // lower case
  std::string userinfo;  // as written
  std::string host;      // lower case; an IPv6 address keeps its brackets
  std::string port;      // as written, may be empty
  std::string path;      // from the first "/" on, before "?"; empty when none was written
  std::string query;     // with its "?", or empty
  std::string fragment;  // with its "#", or empty

  std::string Authority() const {
    std::string a = userinfo.empty() ? host : userinfo + "@" + host;
    if (!port.empty()) a += ":" + port;
    return a;
  }
  std::string Full() const { return scheme + "://" + Authority() + (path.empty() ? "/" : path) + query + fragment; }
  int Port() const {
    if (!port.empty()) return std::stoi(port);
    return scheme == "https" ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  }
  std::string HostName() const {  // for WinHttpConnect: no brackets
    if (host.size() > 2 && host.front() == '[') return host.substr(1, host.size() - 2);
    return host;
  }
};

bool badHostChar(unsigned char c) {
  return c <= ' ' || c >= 0x7f || std::string_view("<>\"{}|\\^`/?#@").find(char(c)) != std::string_view::npos;
}

// An absolute URL, "scheme://authority/path?query#fragment"; no scheme or no host is not one.
Result<Target> crack(std::string_view url) {
  auto invalid = [&] { return Failf("invalid URL {}", Quote(url)); };
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return invalid();
  }
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return invalid();
  }
  if (url.substr(colon + 1, 2) != "//") return invalid();
  Target t;
  t.scheme = ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    t.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view host = auth, port;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return invalid();
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after[0] != ':') return invalid();
    if (!after.empty()) port = after.substr(1);
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  if (host.empty()) return invalid();
  if (host[0] != '[' && std::any_of(host.begin(), host.end(), [](char c) { return badHostChar(c); })) return invalid();
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return invalid();
    }
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return invalid();
  }
  t.host = ToLowerASCII(host);
  t.port = std::string(port);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    t.fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    t.query = std::string(rest.substr(q));
    rest = rest.substr(0, q);
  }
  t.path = std::string(rest);
  return t;
}

// "." and ".." segments taken out of a path, as a browser does before sending it.
std::string tidyPath(std::string_view path) {
  std::vector<std::string_view> out;
  bool dirEnd = false;  // the last segment was "." or "..": the path ends in "/"
  size_t i = path.empty() || path[0] != '/' ? 0 : 1;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    dirEnd = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      dirEnd = true;
    } else if (seg == ".") {
      dirEnd = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string s;
  for (auto seg : out) s += "/" + std::string(seg);
  if (dirEnd || s.empty()) s += "/";
  return s;
}

// Where a Location header sends the request, written out in full.
std::optional<std::string> resolve(const Target& base, std::string_view location) {
  const std::string trimmed = TrimSpace(location);
  std::string_view loc = trimmed;
  if (loc.empty()) return std::nullopt;
  if (auto abs = crack(loc)) return abs->Full();
  std::string origin = base.scheme + "://" + base.Authority();
  std::string basePath = base.path.empty() ? "/" : base.path;
  std::string joined;
  if (loc.starts_with("//")) {
    joined = base.scheme + ":" + std::string(loc);
  } else if (loc[0] == '/') {
    joined = origin + std::string(loc);
  } else if (loc[0] == '?') {
    joined = origin + basePath + std::string(loc);
  } else {
    joined = origin + basePath.substr(0, basePath.rfind('/') + 1) + std::string(loc);
  }
  auto t = crack(joined);
  if (!t) return std::nullopt;
  t->path = tidyPath(t->path);
  return t->Full();
}

// ---- errors

// WinHTTP's words for its own codes live in winhttp.dll, not in the system's table; Wine has neither
// those nor the socket ones, hence the short texts of our own.
std::string winhttpText(DWORD code) {
  const bool own = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  std::string text = MessageText(code, own ? L"winhttp.dll" : nullptr);
  if (!text.empty()) return text;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED: return "the connection was reset or ended";
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer could not be read";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not valid";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure connection could not be made";
    default: return (own ? "WinHTTP error " : "system error ") + std::to_string(code);
  }
}

HttpTransportError::Cause causeOf(DWORD code) {
  using C = HttpTransportError::Cause;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return C::Refused;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return C::NameNotFound;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return C::TimedOut;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return C::Secure;
    default:
      return C::Other;
  }
}

// No connection, a broken or silent one, a time-out: trying again may work.
bool transientCode(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_RESEND_REQUEST:
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// ---- a request in flight

// What the caller and WinHTTP's callbacks share for one request handle. WinHTTP runs in its
// asynchronous mode: each call is started, then waited for here, so that the wait can end early (the
// context, the client's time limit) without waiting for WinHTTP. The state lives until WinHTTP lets go
// of the handle, as does any buffer a call still in flight may write to.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // the call started last has completed
  bool aborted = false;  // the request is to end now
  DWORD error = 0;       // of the call, when it failed
  DWORD bytes = 0;       // moved by a read or a write
  std::string buf;       // the data of a read or write in flight
  std::shared_ptr<CAStore> ca;        // certificates to check the server against, when given
  std::optional<std::string> certErr;  // why the server's certificate was refused
  std::shared_ptr<Pending> self;       // dropped when the handle closes
};

Status verifyServer(HINTERNET r, const CAStore& ca);

void CALLBACK onStatus(HINTERNET r, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* p = reinterpret_cast<Pending*>(context);
  if (!p) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::shared_ptr<Pending> last;
    {
      std::lock_guard lock(p->mu);
      last = std::move(p->self);
    }
    return;  // last goes here, and p with it
  }
  std::optional<std::string> refused;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && p->ca) {
    // The connection is up and nothing has gone out on it yet.
    if (auto st = verifyServer(r, *p->ca); !st) refused = st.error().Text();
  }
  std::lock_guard lock(p->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      if (!refused) return;
      p->certErr = refused;
      p->aborted = true;
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      p->bytes = info ? *static_cast<DWORD*>(info) : 0;
      p->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p->bytes = length;
      p->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      p->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      p->done = true;
      break;
    default:
      return;
  }
  p->cv.notify_all();
}

// The chain may end in a root the system does not know (that is the point of caFile), but it must end in
// one of caFile's, with nothing else wrong. WinHTTP itself still checks the name and the dates.
Status verifyServer(HINTERNET r, const CAStore& ca) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD len = sizeof cert;
  if (!WinHttpQueryOption(r, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &len) || !cert) {
    return Fail(Error("the server sent no certificate"));
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, ca.store, &para, 0, nullptr, &chain);
  CertFreeCertificateContext(cert);
  if (!built || !chain) return Fail(Error("the server's certificate chain could not be built"));
  bool trusted = false;
  if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    DWORD errors = chain->TrustStatus.dwErrorStatus &
                   ~DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION);
    PCCERT_CONTEXT ours =
        CertFindCertificateInStore(ca.store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    trusted = errors == 0 && ours != nullptr;
    if (ours) CertFreeCertificateContext(ours);
  }
  CertFreeCertificateChain(chain);
  if (!trusted) return Fail(Error("the server's certificate is not signed by the trusted certificates given"));
  return Ok();
}

// Ends the request in flight when the context ends or the client's time limit passes.
class Watch {
 public:
  enum class Why { none, context, timeout };

  Watch(const Context& ctx, std::chrono::milliseconds timeout) {
    if (timeout.count() > 0) {
      auto until = std::chrono::steady_clock::now() + timeout;
      timer_ = std::jthread([this, until](std::stop_token st) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, st, until, [] { return false; }) && !st.stop_requested()) {
          fireLocked(Why::timeout);
        }
      });
    }
    onEnd_.emplace(ctx.Token(), [this] {
      std::lock_guard lock(mu_);
      fireLocked(Why::context);
    });
  }
  ~Watch() {
    onEnd_.reset();
    if (timer_.joinable()) {
      timer_.request_stop();
      timer_.join();
    }
  }

  void Arm(const std::shared_ptr<Pending>& p) {
    std::lock_guard lock(mu_);
    current_ = p;
    if (why_ != Why::none) abort(*p);
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    current_.reset();
  }
  Why Fired() {
    std::lock_guard lock(mu_);
    return why_;
  }

 private:
  static void abort(Pending& p) {
    std::lock_guard lock(p.mu);
    p.aborted = true;
    p.cv.notify_all();
  }
  void fireLocked(Why why) {
    if (why_ != Why::none) return;
    why_ = why;
    if (current_) abort(*current_);
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<Pending> current_;
  Why why_ = Why::none;
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
  std::jthread timer_;
};

// ---- handles

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h = std::exchange(o.h, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) WinHttpCloseHandle(h);
    h = nullptr;
  }
};

Result<HINTERNET> openSession() {
  // The system's proxy settings, the automatic ones where this Windows has them.
  HINTERNET s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!s) {
    s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                    WINHTTP_FLAG_ASYNC);
  }
  if (!s) return Fail(Error(winhttpText(GetLastError())).Wrap("WinHttpOpen"));
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  return s;
}

std::string connectKey(const Target& t) { return t.scheme + "://" + t.host + ":" + std::to_string(t.Port()); }

// Header text as the bytes that came: WinHTTP widens each byte of an answer's headers on its own.
std::string headerBytes(std::wstring_view w) {
  std::string bytes;
  for (wchar_t c : w) {
    if (c > 0xff) return Narrow(w);
    bytes += char(c);
  }
  return ValidUTF8(bytes) ? bytes : Narrow(w);
}

// ---- one hop

struct Hop {
  std::string url;
  std::string method;
  const HttpBodySource* source;
};

struct HopResult {
  int status = 0;
  std::string next;  // the address of a redirect to follow
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request and its answer on one WinHTTP request handle.
class Exchange {
 public:
  Exchange(const HttpOptions& opts, const HttpRequest& req, const HttpHandlers& h, const Context& ctx, Watch& watch,
           std::shared_ptr<CAStore> ca, const Hop& hop)
      : opts_(opts), req_(req), h_(h), ctx_(ctx), watch_(watch), ca_(std::move(ca)), hop_(hop) {}

  Result<HopResult> Run(HINTERNET connect, const Target& t);

 private:
  Result<HopResult> exchange(HINTERNET r, const Target& t);
  void setOptions(HINTERNET r, const Target& t);
  Status addHeaders(HINTERNET r);
  Status send(HINTERNET r);
  Status writeBody(HINTERNET r, const HttpBodySource& src);
  Result<HopResult> answer(HINTERNET r, const Target& t);
  Result<Headers> answerHeaders(HINTERNET r);
  Status readBody(HINTERNET r, const Headers& headers, int status);
  // Starts a call and waits for its completion, or for the request to be ended; the bytes it moved.
  Result<DWORD> call(const std::function<BOOL()>& start);

  Error transport(const std::string& why, bool transient,
                  HttpTransportError::Cause cause = HttpTransportError::Cause::Other) const {
    return Error::Format("{} {}: {}", hop_.method, Quote(hop_.url), why).With(HttpTransportError{why, transient, cause});
  }
  // The error of a failed call. A request ended from outside, by the body's source or by a refused
  // certificate says so, rather than the "cancelled" WinHTTP gives.
  Error failure(DWORD code) {
    Watch::Why why = watch_.Fired();
    if (why == Watch::Why::context || ctx_.Done()) {
      auto st = ctx_.Err();
      return st ? CancelledError() : st.error();
    }
    if (why == Watch::Why::timeout) {
      return transport(fmt::format("timed out after {} milliseconds", opts_.timeout.count()), true,
                       HttpTransportError::Cause::TimedOut);
    }
    if (readErr_) return *readErr_;
    {
      std::lock_guard lock(p_->mu);
      if (p_->certErr) return transport(*p_->certErr, false, HttpTransportError::Cause::Secure);
    }
    return transport(winhttpText(code), transientCode(code), causeOf(code));
  }

  const HttpOptions& opts_;
  const HttpRequest& req_;
  const HttpHandlers& h_;
  const Context& ctx_;
  Watch& watch_;
  std::shared_ptr<CAStore> ca_;
  const Hop& hop_;
  std::shared_ptr<Pending> p_ = std::make_shared<Pending>();
  std::optional<Error> readErr_;
};

Result<HopResult> Exchange::Run(HINTERNET connect, const Target& t) {
  std::string object = opts_.rawPath ? (t.path.empty() ? "/" : t.path) : tidyPath(t.path);
  object += t.query;
  DWORD flags = t.scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
  if (opts_.rawPath) flags |= WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  HINTERNET r = WinHttpOpenRequest(connect, Widen(hop_.method).c_str(), Widen(object).c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!r) return Fail(failure(GetLastError()));
  if (ca_ && t.scheme == "https") p_->ca = ca_;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(p_.get());
  const DWORD events = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                       WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
  if (!WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(r, onStatus, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    DWORD code = GetLastError();
    WinHttpCloseHandle(r);
    return Fail(failure(code));
  }
  p_->self = p_;  // until WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING
  watch_.Arm(p_);
  auto out = exchange(r, t);
  watch_.Disarm();
  WinHttpCloseHandle(r);
  return out;
}

Result<DWORD> Exchange::call(const std::function<BOOL()>& start) {
  {
    std::lock_guard lock(p_->mu);
    if (p_->aborted) return Fail(failure(ERROR_WINHTTP_OPERATION_CANCELLED));
    p_->done = false;
    p_->error = 0;
    p_->bytes = 0;
  }
  if (!start()) return Fail(failure(GetLastError()));
  std::unique_lock lock(p_->mu);
  p_->cv.wait(lock, [&] { return p_->done || p_->aborted; });
  DWORD error = p_->aborted ? ERROR_WINHTTP_OPERATION_CANCELLED : p_->error;
  DWORD bytes = p_->bytes;
  lock.unlock();
  if (error) return Fail(failure(error));
  return bytes;
}

Result<HopResult> Exchange::exchange(HINTERNET r, const Target& t) {
  setOptions(r, t);
  if (auto st = addHeaders(r); !st) return Fail(st.error());
  // A kept connection the server closed meanwhile: WinHTTP asks for the whole request again.
  for (int tries = 0;; ++tries) {
    if (auto st = send(r); !st) return Fail(st.error());
    auto got = call([&] { return WinHttpReceiveResponse(r, nullptr); });
    if (got) break;
    bool resend = false;
    {
      std::lock_guard lock(p_->mu);
      resend = p_->error == ERROR_WINHTTP_RESEND_REQUEST && !p_->aborted;
    }
    if (!resend || tries >= 3) return Fail(got.error());
  }
  return answer(r, t);
}

void Exchange::setOptions(HINTERNET r, const Target& t) {
  // No redirects, cookies or automatic logons behind the caller's back. WinHTTP may keep connections
  // for the whole process, whatever the session: a client that keeps none says so on each request.
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!opts_.reuseConnections) off |= WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(r, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  // Without a stall limit an answer may take as long as it takes (the overall limit still holds).
  int stall = req_.stallLimit.count() > 0 ? int(req_.stallLimit.count() * 1000) : -1;
  int connect = opts_.connectTimeout.count() > 0 ? int(opts_.connectTimeout.count()) : 60000;
  WinHttpSetTimeouts(r, 0, connect, stall, stall);
  DWORD answerWait = stall < 0 ? INFINITE : DWORD(stall);
  WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answerWait, sizeof answerWait);
  // This machine's own server is never reached through a proxy.
  if (IsLoopbackHost(t.host) || t.host == "[::1]") {
    WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    WinHttpSetOption(r, WINHTTP_OPTION_PROXY, &direct, sizeof direct);
  }
  if (p_->ca) {
    // The chain is checked against caFile alone, in onStatus before anything is sent.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
}

Status Exchange::addHeaders(HINTERNET r) {
  std::wstring all;
  for (const auto& [k, v] : req_.headers) all += Widen(k) + L": " + Widen(v) + L"\r\n";
  // Beyond what WinHttpSendRequest can announce, the length goes as a header of its own.
  if (hop_.source && uint64_t(hop_.source->size) > 0xFFFFFFFEull) {
    all += L"Content-Length: " + std::to_wstring(hop_.source->size) + L"\r\n";
  }
  if (!all.empty() && !WinHttpAddRequestHeaders(r, all.c_str(), DWORD(-1), WINHTTP_ADDREQ_FLAG_ADD)) {
    return Fail(failure(GetLastError()));
  }
  return Ok();
}

Status Exchange::send(HINTERNET r) {
  int64_t size = hop_.source ? hop_.source->size : 0;
  DWORD total = uint64_t(size) > 0xFFFFFFFEull ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : DWORD(size);
  auto sent = call([&] {
    return WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total, 0);
  });
  if (!sent) return Fail(sent.error());
  // Should the check before sending not have run, it runs before the body goes.
  if (p_->ca) {
    auto st = verifyServer(r, *p_->ca);
    bool refused = false;
    {
      std::lock_guard lock(p_->mu);
      if (!st) p_->certErr = st.error().Text();
      refused = p_->certErr.has_value();
    }
    if (refused) return Fail(failure(ERROR_WINHTTP_SECURE_FAILURE));
  }
  if (hop_.source && size > 0) return writeBody(r, *hop_.source);
  return Ok();
}

// The body from offset 0, piece by piece: a resend reads it again from the start.
Status Exchange::writeBody(HINTERNET r, const HttpBodySource& src) {
  const size_t piece = req_.sendPiece > 0 ? req_.sendPiece : 64 * 1024;
  std::string chunk(piece, '\0');
  for (int64_t pos = 0; pos < src.size;) {
    size_t want = size_t(std::min<int64_t>(int64_t(piece), src.size - pos));
    auto got = src.read(pos, std::span<char>(chunk.data(), want));
    if (!got) {
      readErr_ = got.error();
      return Fail(got.error());
    }
    if (*got == 0) {
      readErr_ = Error("read: the body ended before its announced size");
      return Fail(*readErr_);
    }
    {
      std::lock_guard lock(p_->mu);
      p_->buf.assign(chunk.data(), *got);
    }
    for (size_t done = 0; done < *got;) {
      auto wrote = call([&] { return WinHttpWriteData(r, p_->buf.data() + done, DWORD(*got - done), nullptr); });
      if (!wrote) return Fail(wrote.error());
      done += *wrote;
    }
    pos += int64_t(*got);
  }
  return Ok();
}

// The answer's header lines, split into names and values (the status line left out).
Result<Headers> Exchange::answerHeaders(HINTERNET r) {
  DWORD len = 0;
  WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &len,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Fail(failure(GetLastError()));
  std::wstring raw(len / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &len,
                           WINHTTP_NO_HEADER_INDEX)) {
    return Fail(failure(GetLastError()));
  }
  raw.resize(len / sizeof(wchar_t));
  Headers out;
  bool first = true;
  for (std::string_view line : Split(headerBytes(raw), "\r\n")) {
    if (std::exchange(first, false) || line.empty()) continue;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      out.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
  }
  return out;
}

Result<HopResult> Exchange::answer(HINTERNET r, const Target& t) {
  DWORD status = 0, len = sizeof status;
  if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &len, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(failure(GetLastError()));
  }
  auto headers = answerHeaders(r);
  if (!headers) return Fail(headers.error());
  HopResult out;
  out.status = int(status);
  if (opts_.followRedirects && status >= 300 && status < 400) {
    for (const auto& [k, v] : *headers) {
      if (!EqualFold(k, "location")) continue;
      auto next = resolve(t, v);
      if (!next) return Failf("{} {}: redirect without a usable address", hop_.method, Quote(hop_.url));
      out.next = *next;
      return out;
    }
  }
  if (h_.onHeader) {
    for (const auto& [k, v] : *headers) h_.onHeader(k, v);
  }
  if (h_.onStatus && !h_.onStatus(out.status)) return out;
  if (auto st = readBody(r, *headers, out.status); !st) return Fail(st.error());
  return out;
}

Status Exchange::readBody(HINTERNET r, const Headers& headers, int status) {
  const size_t piece = req_.receivePiece > 0 ? req_.receivePiece : 64 * 1024;
  {
    std::lock_guard lock(p_->mu);
    p_->buf.assign(piece, '\0');
  }
  std::string chunk;
  int64_t got = 0;
  for (;;) {
    auto n = call([&] { return WinHttpReadData(r, p_->buf.data(), DWORD(piece), nullptr); });
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
    {
      std::lock_guard lock(p_->mu);
      chunk.assign(p_->buf.data(), *n);
    }
    if (h_.onBody && !h_.onBody(chunk)) return Ok();
  }
  // A body shorter than announced is a connection that broke, not a short file.
  if (hop_.method == "HEAD" || status == 204 || status == 304) return Ok();
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, "content-length")) continue;
    int64_t want = 0;
    if (std::from_chars(v.data(), v.data() + v.size(), want).ec == std::errc() && got < want) {
      return Fail(transport(fmt::format("the answer ended after {} of {} bytes", got, want), true));
    }
  }
  return Ok();
}

// The session (the client's kept one, or one for this request alone, whose connections close with it)
// and the certificates of caFile.
Status prepare(HttpClient::Pool* pool, const HttpOptions& opts, Handle& ownSession, HINTERNET& session,
               std::shared_ptr<CAStore>& ca) {
  if (pool) {
    std::lock_guard lock(pool->mu);
    if (!pool->session) {
      auto s = openSession();
      if (!s) return Fail(s.error());
      pool->session = *s;
    }
    session = pool->session;
    ca = pool->ca;
  } else {
    auto s = openSession();
    if (!s) return Fail(s.error());
    ownSession = Handle(*s);
    session = *s;
  }
  if (opts.caFile.empty() || ca) return Ok();
  auto loaded = loadCAFile(opts.caFile);
  if (!loaded) return Fail(loaded.error());
  ca = *loaded;
  if (pool) {
    std::lock_guard lock(pool->mu);
    pool->ca = ca;
  }
  return Ok();
}

}  // namespace

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)) {
  if (opts_.reuseConnections) pool_ = std::make_shared<Pool>();
}

Result<URLParts> ParseURL(const std::string& url) {
  auto t = crack(url);
  if (!t) return Fail(t.error());
  return URLParts{t->scheme, t->host, t->Full()};
}

Result<int> HttpClient::Do(const Context& ctx, const HttpRequest& req, const HttpHandlers& h) const {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  // A body given whole goes the same way as one read from a source.
  HttpBodySource whole;
  const HttpBodySource* source = req.source;
  if (!source && req.body) {
    whole.size = int64_t(req.body->size());
    whole.read = [body = req.body](int64_t off, std::span<char> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), body->size() - size_t(off));
      std::memcpy(buf.data(), body->data() + off, n);
      return n;
    };
    source = &whole;
  }

  Handle ownSession;
  HINTERNET session = nullptr;
  std::shared_ptr<CAStore> ca;
  if (auto st = prepare(pool_.get(), opts_, ownSession, session, ca); !st) return Fail(st.error());

  Watch watch(ctx, opts_.timeout);
  Hop hop{req.url, req.method, source};
  for (int n = 0;; ++n) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    auto t = crack(hop.url);
    if (!t) {
      std::string why = "the URL is not valid";
      return Fail(Error::Format("{} {}: {}", hop.method, Quote(hop.url), why).With(HttpTransportError{why, false}));
    }
    if (t->scheme != "http" && t->scheme != "https") {
      std::string why = fmt::format("the protocol {} is not supported", Quote(t->scheme));
      return Fail(Error::Format("{} {}: {}", hop.method, Quote(hop.url), why).With(HttpTransportError{why, false}));
    }
    Handle ownConnect;
    HINTERNET connect = nullptr;
    if (pool_) {
      std::lock_guard lock(pool_->mu);
      auto& c = pool_->connects[connectKey(*t)];
      if (!c) c = WinHttpConnect(session, Widen(t->HostName()).c_str(), INTERNET_PORT(t->Port()), 0);
      connect = c;
    } else {
      connect = WinHttpConnect(session, Widen(t->HostName()).c_str(), INTERNET_PORT(t->Port()), 0);
      ownConnect = Handle(connect);
    }
    if (!connect) {
      std::string why = winhttpText(GetLastError());
      return Fail(Error::Format("{} {}: {}", hop.method, Quote(hop.url), why).With(HttpTransportError{why, false}));
    }

    Exchange ex(opts_, req, h, ctx, watch, ca, hop);
    auto r = ex.Run(connect, *t);
    if (!r) return Fail(r.error());
    if (r->next.empty()) return r->status;
    if (n >= 9) return Failf("{} {}: stopped after 10 redirects", hop.method, Quote(hop.url));
    if (opts_.allowRedirect) {
      if (auto st = opts_.allowRedirect(r->next); !st) return Fail(st.error());
    }
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.source = nullptr;
    }
    hop.url = r->next;
  }
}

}  // namespace tarnwell::platform
