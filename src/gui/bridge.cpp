#include "gui/bridge.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/logkv.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "gui/assets.h"
#include "platform/crypto.h"

namespace tarnwell::gui {

namespace {

// The token comes in the address the window opens; sessionStorage keeps it for later pages of the
// same tab whose address lacks it. The header name and the empty-body rule (undefined) must match
// allowed and handleCall below.
constexpr std::string_view kRuntime = R"JS(// Call-by-name for the pages: each call posts {method, args} to /call with this window's token.
const params = new URLSearchParams(location.search);
let token = params.get('token');
if (token) {
  sessionStorage.setItem('tarnwell-token', token);
} else {
  token = sessionStorage.getItem('tarnwell-token') || '';
}

// A refused call: the service's {kind, field, message, detail}, or the bare status of anything else.
function refusal(res, text) {
  let body = null;
  if ((res.headers.get('Content-Type') || '').startsWith('application/json')) {
    try {
      body = JSON.parse(text);
    } catch (_) {
      body = null;
    }
  }
  const err = new Error(body && body.message ? body.message : text || res.statusText);
  err.kind = body && body.kind ? body.kind : 'error';
  err.field = body && body.field ? body.field : '';
  err.detail = body && body.detail ? body.detail : '';
  return err;
}

async function ByName(name, ...args) {
  const res = await fetch('/call', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarnwell-Token': token },
    body: JSON.stringify({ method: name, args }),
  });
  const text = await res.text();
  if (!res.ok) throw refusal(res, text);
  return text === '' ? undefined : JSON.parse(text);
}

// The link that collects a prepared download (a link cannot send a header, so the token goes in it).
function DownloadHref(ticket) {
  return `/download?ticket=${encodeURIComponent(ticket)}&token=${encodeURIComponent(token)}`;
}

export const Call = { ByName, DownloadHref };
export default { Call };
)JS";

// 32 random bytes become 64 hex digits. A missing random source throws, which Start turns into its
// error, so no bridge runs with a weak or empty token.
std::string randomToken() {
  unsigned char buf[32];
  if (!platform::RandomBytes(buf)) throw std::runtime_error("no random source");
  return platform::HexOf({reinterpret_cast<const char*>(buf), sizeof buf});
}

bool sameSecret(const std::string& a, const std::string& b) {
  return platform::ConstantTimeEqual(a, b);
}

// RFC 5987: the name as UTF-8, percent-encoded, for Content-Disposition's filename*.
std::string filenameStar(std::string_view name) {
  std::string out;
  // Going byte by byte as unsigned encodes each byte of a UTF-8 letter on its own: "cópia 1.fbk"
  // becomes "c%C3%B3pia%201.fbk".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

Result<Call> DecodeCall(std::string_view body) {
  // The false turns exceptions off: malformed text comes back as a discarded value, tested on the
  // next line.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("bad call: not a JSON object"));
  auto m = j.find("method");
  if (m == j.end() || !m->is_string()) return Fail(Error("bad call: no method name"));
  std::string full = m->get<std::string>();
  std::string prefix = std::string(kServiceName) + ".";
  // "tarnwell/internal/gui.BackupService.AppVersion" passes and leaves "AppVersion"; the prefix
  // with nothing after it is refused by the size test.
  if (!StartsWith(full, prefix) || full.size() == prefix.size()) {
    return Failf("unknown service method {}", Quote(full));
  }
  Call c{full.substr(prefix.size()), nlohmann::json::array()};
  // Missing or null args keep the empty array set above, so a method can index its arguments
  // without checking the type first.
  if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
    if (!a->is_array()) return Fail(Error("bad call: args is not a list"));
    c.args = *a;
  }
  return c;
}

std::string_view RuntimeScript() { return kRuntime; }

// The handlers and the thread hold a plain pointer to this object, so it lives on the heap and
// must outlast them. loop is declared last and so destroyed first, while the server it uses still
// exists.
struct Bridge::Impl {
  MethodTable methods;
  httplib::Server server;
  std::string token;
  int port = 0;
  std::jthread loop;

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // Every request must name the address we serve, so a page of another site that rebinds a name to
  // 127.0.0.1 is refused; calls must also come from our own origin and carry the token.
  bool allowed(const httplib::Request& req, httplib::Response& res, bool isCall) {
    std::string reason;
    // The match is on the exact text, port included, so even "localhost" with the right port is
    // refused; pages must be opened through the address URL gives.
    if (req.get_header_value("Host") != host()) {
      reason = "foreign host";
    } else if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host()) {
      reason = "foreign origin";
    } else if (isCall && !sameSecret(req.get_header_value("X-Tarnwell-Token"), token)) {
      reason = "missing or wrong token";
    }
    if (reason.empty()) return true;
    logkv::Warn("bridge request refused",
                {{"reason", reason}, {"path", req.path}, {"host", req.get_header_value("Host")},
                 {"origin", req.get_header_value("Origin")}, {"remote", req.remote_addr}});
    res.status = 403;
    // The body of a refused call is never read: the connection ends, so what follows is not taken for
    // another request.
    res.set_header("Connection", "close");
    res.set_content("forbidden", "text/plain; charset=utf-8");
    return false;
  }

  void handleCall(const httplib::Request& req, httplib::Response& res) {
    auto call = DecodeCall(req.body);
    if (!call) {
      res.status = 400;
      res.set_content(call.error().Text(), "text/plain; charset=utf-8");
      return;
    }
    auto it = methods.find(call->method);
    if (it == methods.end()) {
      res.status = 404;
      res.set_content("unknown service method " + Quote(call->method), "text/plain; charset=utf-8");
      return;
    }
    // Result needs a starting value; this one is replaced either by the method's answer or by the
    // error built from its exception.
    Result<nlohmann::ordered_json> out = Fail(Error("internal error"));
    try {
      out = it->second(call->args);
    } catch (const std::exception& e) {
      // Wrong argument types from the page land here; the page sees a plain error.
      out = Fail(Error(e.what()).Wrapf("bad arguments for {}", call->method));
    }
    res.set_header("Cache-Control", "no-store");
    if (!out) {
      res.status = ErrorStatus(out.error());
      // With the default handler dump throws on a string that is not valid UTF-8, such as a file
      // name in an old code page; replace puts U+FFFD there and the answer still goes out.
      res.set_content(ErrorJSON(out.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      "application/json");
      return;
    }
    // NoValue ends here: a discarded value would be dumped as "<discarded>", which is not JSON,
    // while the empty body reads as undefined in the page.
    if (out->is_discarded()) {
      res.status = 200;
      res.set_content("", "application/json");
      return;
    }
    res.set_content(out->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    "application/json");
  }
};

namespace {
std::string htmlEscaped(std::string_view s) {
  std::string out;
  // One pass over the input, so the entities it adds are not escaped again: "<a&b" gives
  // "&lt;a&amp;b".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Answers with a small HTML page because the browser follows a download link itself, with no page
// script there to read a JSON error.
void refuseDownload(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Tarnwell</title><p>Não foi possível baixar a cópia: " +
                      htmlEscaped(why) + "</p>",
                  "text/html; charset=utf-8");
}
void serveDownload(const std::string& token, const DownloadFunc& download, const httplib::Request& req,
                   httplib::Response& res) {
  // The token is checked before download sees the ticket, so a request with a wrong token cannot
  // use up a copy that can be collected once.
  if (!sameSecret(req.get_param_value("token"), token)) {
    logkv::Warn("bridge request refused", {{"reason", "missing or wrong token"}, {"path", req.path}});
    res.status = 403;
    res.set_content("forbidden", "text/plain; charset=utf-8");
    return;
  }
  if (!download) return refuseDownload(res, 404, "este programa não oferece downloads");
  auto file = download(req.get_param_value("ticket"));
  if (!file) return refuseDownload(res, ErrorStatus(file.error()), file.error().Text());
  // Shared because the content provider is kept as a std::function, which must be copyable while
  // an ifstream is not, and because it is read after this function has returned.
  auto in = std::make_shared<std::ifstream>(PathOf(file->path), std::ios::binary);
  auto folder = file->folder;
  // From here on the folder is ours to delete. The failed open below calls this directly;
  // otherwise httplib calls it when the response is done, and the ignored flag means a broken-off
  // transfer is cleaned up too. With ec a failed removal is passed over instead of throwing.
  auto cleanup = [folder] {
    std::error_code ec;
    std::filesystem::remove_all(PathOf(folder), ec);
  };
  if (!*in) {
    cleanup();
    return refuseDownload(res, 500, "a cópia baixada não pôde ser aberta");
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + filenameStar(file->name));
  res.set_header("X-Content-Type-Options", "nosniff");
  // Sent from the file in pieces: a copy of many gigabytes never sits in memory.
  res.set_content_provider(
      size_t(file->size), "application/octet-stream",
      [in](size_t offset, size_t length, httplib::DataSink& sink) {
        // length is all that remains to be sent, so each call takes at most 1 MiB of it: a file of
        // 2.5 MiB goes out in pieces of 1, 1 and 0.5 MiB.
        std::vector<char> buf(std::min<size_t>(length, 1 << 20));
        in->seekg(std::streamoff(offset));
        in->read(buf.data(), std::streamsize(buf.size()));
        auto n = in->gcount();
        // The size was already announced in the headers; if the file turns out shorter, false ends
        // the transfer, where sending nothing would have httplib ask again.
        if (n <= 0) return false;
        return sink.write(buf.data(), size_t(n));
      },
      [cleanup](bool) { cleanup(); });
}
}  // namespace

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { Stop(); }

Result<std::unique_ptr<Bridge>> Bridge::Start(MethodTable methods, BridgeOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->methods = std::move(methods);
  try {
    impl->token = randomToken();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()).Wrap("bridge token"));
  }
  // Moving the unique_ptr into the Bridge later does not move the object, so the pointer the
  // handlers capture stays valid.
  Impl* raw = impl.get();
  auto& svr = impl->server;
  int workers = opts.workers;
  svr.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  // An idle keep-alive connection holds a worker until it times out: keep that short.
  svr.set_keep_alive_timeout(2);
  svr.set_keep_alive_max_count(100);
  svr.set_read_timeout(10, 0);
  svr.set_write_timeout(30, 0);
  svr.set_payload_max_length(8 * 1024 * 1024);
  // Small answers on kept-alive connections would otherwise wait for delayed acknowledgements (~40 ms).
  svr.set_tcp_nodelay(true);

  // Every request is judged on its headers before its body is read: a caller without the token cannot
  // make us take in a body of up to the limit above.
  svr.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    // Handled sends the refusal that allowed has already written into res; Unhandled lets the
    // routes below run.
    if (raw->allowed(req, res, req.path == "/call")) return httplib::Server::HandlerResponse::Unhandled;
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Post("/call", [raw](const httplib::Request& req, httplib::Response& res) { raw->handleCall(req, res); });
  svr.Get("/download", [raw, download = opts.download](const httplib::Request& req, httplib::Response& res) {
    serveDownload(raw->token, download, req, res);
  });
  svr.Get("/runtime.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(kRuntime), "text/javascript; charset=utf-8");
  });
  // This pattern also matches /download and /runtime.js. httplib tries routes in the order they
  // were added, so it has to stay last.
  svr.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    // The path is only compared with the names of embedded assets and never opened on disk, so
    // "/../x" is simply not found.
    std::string path = req.path == "/" ? "/index.html" : req.path;
    for (const auto& a : Assets()) {
      if (a.path == path) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(std::string(a.data), std::string(a.contentType));
        return;
      }
    }
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
  });

  // Binding happens here, not on the thread, so a port already taken is reported by Start and the
  // real port is known before allowed compares a Host with it. Connections made before the loop
  // runs wait in the socket's queue.
  int port = opts.port == 0 ? svr.bind_to_any_port("127.0.0.1") : (svr.bind_to_port("127.0.0.1", opts.port) ? opts.port : -1);
  if (port <= 0) return Failf("bridge: cannot listen on 127.0.0.1:{}", opts.port);
  impl->port = port;
  impl->loop = std::jthread([raw] { raw->server.listen_after_bind(); });
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

int Bridge::Port() const { return impl_->port; }
const std::string& Bridge::Token() const { return impl_->token; }
std::string Bridge::URL() const { return "http://" + impl_->host() + "/?token=" + impl_->token; }

// The server is stopped first because the thread stays in listen_after_bind until then, and
// joining it earlier would wait forever. A second call, such as the destructor's after an explicit
// Stop, finds nothing left to join.
void Bridge::Stop() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
}

}  // namespace tarnwell::gui
