/*
 * Talks JSON over HTTP to a mail report service: registers an address, confirms it with a code,
 * lists and removes recipients, and reports finished runs. Each public operation resolves the base
 * URL with Endpoint, sends through doRequest and, for the four recipient operations, hands status
 * and body to a matching *Answer function built on decode. Register yields the pending id that
 * Confirm needs; Confirm stores the token that Recipients, Remove and Notify later read back. The
 * token reader and the poster are replaceable hooks, shared by all threads under hookMu.
 */
#include "mailreport/mailreport.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/strings.h"
#include "platform/http.h"
#include "secrets/secrets.h"
#include "version/version.h"

namespace tarnwell::mailreport {
namespace {

using json = nlohmann::json;

// One limit of 20 seconds for connecting, sending and reading the answer.
const platform::HttpClient& client() {
  // Built on first use and kept for the life of the process; C++ makes this initialization safe
  // when several threads arrive together.
  static const platform::HttpClient c([] {
    platform::HttpOptions o;
    o.timeout = std::chrono::seconds(20);
    return o;
  }());
  return c;
}

// Guards both hooks below. The accessors hand out bare references, so hold this lock while using
// one.
std::mutex hookMu;
TokenReader& tokenReaderRef() {
  static TokenReader r;
  return r;
}
Poster& posterRef() {
  static Poster p;
  return p;
}

// The hook is copied under the lock and called after it is released: std::mutex is not recursive,
// so a reader that itself called SetTokenReader would otherwise deadlock. An empty hook falls
// through to the secret store.
Result<std::string> readToken() {
  TokenReader r;
  {
    std::lock_guard lock(hookMu);
    r = tokenReaderRef();
  }
  if (r) return r();
  return secrets::Get(std::string(secrets::kMailTokenRef));
}

// The token trimmed, or empty when it cannot be read.
std::string tokenOrEmpty() {
  auto t = readToken();
  return t ? TrimSpace(*t) : std::string();
}

// The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump would throw
// on such text.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct answer {
  int status = 0;
  std::string body;
};

// do: one request; at most kMaxAnswerBytes of the answer are kept and the rest is not read.
Result<answer> doRequest(const Context& ctx, const std::string& method, const std::string& url,
                         const std::string& token, const std::string* body) {
  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  // Only the pointer is handed over, so the caller's string must outlive the request. Null means
  // no body and therefore no Content-Type; a pointer to an empty string still sets the header.
  req.body = body;
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  answer a;
  platform::HttpHandlers h;
  h.onBody = [&](std::string_view chunk) {
    // Cannot wrap below zero: the append takes at most room bytes, so the kept body never exceeds
    // the cap. With 10 bytes of room and a 50-byte chunk, 10 are kept and the false result asks
    // for no more.
    size_t room = kMaxAnswerBytes - a.body.size();
    a.body.append(chunk.substr(0, room));
    return a.body.size() < kMaxAnswerBytes;
  };
  auto st = client().Do(ctx, req, h);
  // The cause is left out: it names addresses and sockets the user cannot act on.
  if (!st) return Failf("{}", kUnreachable);
  a.status = *st;
  return a;
}

// What an answer member must be for the answer to count as valid.
enum class kind { text, flag, texts };
using schema = std::vector<std::pair<std::string, kind>>;

// Missing and null members pass, as do members the schema does not name; only a present value of
// the wrong type fails. For a texts member, ["a", null] is valid, while "a" or [1] is not. Callers
// must therefore still cope with absent values.
bool valid(const json& j, const schema& s) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (const auto& [name, k] : s) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    switch (k) {
      case kind::text:
        if (!it->is_string()) return false;
        break;
      case kind::flag:
        if (!it->is_boolean()) return false;
        break;
      case kind::texts:
        if (!it->is_array()) return false;
        for (const auto& e : *it) {
          if (!e.is_string() && !e.is_null()) return false;
        }
        break;
    }
  }
  return true;
}

// Absent, null and non-string members all read as empty, so callers cannot tell them apart. The
// object check matters for error answers, which reach this without passing valid.
std::string text(const json& j, const char* name) {
  if (!j.is_object()) return {};
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// decode: an answer checked against its schema; a non-2xx answer becomes the error it names.
Result<json> decode(int status, std::string_view body, const schema& s) {
  if (status < 300) {
    // An empty body counts as an object without members, so each caller's own rule for a missing
    // member decides: registerAnswer fails, removeAnswer gives false.
    if (body.empty()) return json::object();
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !valid(j, s)) return Failf("{}", kBadAnswer);
    return j.is_null() ? json::object() : j;
  }
  // Parsing without exceptions yields a discarded value for non-JSON, such as a proxy's HTML page;
  // the message then falls back to kUnreachable. A 401 with such a body still gets the
  // Unauthorized kind below.
  json j = json::parse(body, nullptr, false);
  std::string msg = j.is_discarded() ? std::string() : text(j, "error");
  if (msg.empty()) msg = std::string(kUnreachable);
  Error e(msg);
  // The service refuses a token it no longer knows with 401, or with its own words in the answer's
  // "error" (its protocol: a text containing "não autorizada"); either is the kind Unauthorized here.
  if (status == 401 || msg.find("não autorizada") != std::string::npos) e = e.With(Unauthorized{});
  return Fail(e);
}

// call: the request object (if any) as compact JSON; the answer as it came.
Result<answer> call(const Context& ctx, const std::string& method, const std::string& url, const std::string& token,
                    const json* request) {
  // Declared outside the condition because doRequest receives its address.
  std::string body;
  if (request) body = compact(*request);
  return doRequest(ctx, method, url, token, request ? &body : nullptr);
}

}  // namespace

// Returns the previous hook so that a caller can put it back; passing an empty one restores the
// secret store.
TokenReader SetTokenReader(TokenReader r) {
  std::lock_guard lock(hookMu);
  auto prev = std::move(tokenReaderRef());
  tokenReaderRef() = std::move(r);
  return prev;
}

Poster SetPoster(Poster p) {
  std::lock_guard lock(hookMu);
  auto prev = std::move(posterRef());
  posterRef() = std::move(p);
  return prev;
}

Result<std::string> Endpoint(const std::string& setting) {
  std::string s = TrimSpace(setting);
  if (s.empty()) s = TrimSpace(version::DefaultMailReportURL());
  if (s.empty()) return Failf("{}", kInvalidEndpoint);
  auto u = platform::ParseURL(s);
  if (!u) return Failf("{}", kInvalidEndpoint);
  if (!platform::IsSecureOrLoopback(*u)) return Failf("{}", kHTTPSOnly);
  // Callers append paths that start with a slash, so trailing ones are dropped: a base ending in
  // "//" loses both.
  std::string base = u->full;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<std::string> registerAnswer(int status, std::string_view body) {
  auto a = decode(status, body, {{"pending_id", kind::text}, {"error", kind::text}});
  if (!a) return Fail(a.error());
  // A 2xx answer can still carry a refusal in "error", so this is checked before the id is looked
  // at.
  if (auto e = text(*a, "error"); !e.empty()) return Fail(Error(e));
  auto id = text(*a, "pending_id");
  if (id.empty()) return Failf("{}", kNoPendingID);
  return id;
}

Result<std::string> confirmAnswer(int status, std::string_view body) {
  auto a = decode(status, body, {{"token", kind::text}, {"error", kind::text}});
  if (!a) return Fail(a.error());
  if (auto e = text(*a, "error"); !e.empty()) return Fail(Error(e));
  // An empty token is not an error here; Confirm then leaves the stored one as it is.
  return text(*a, "token");
}

Result<std::vector<std::string>> recipientsAnswer(int status, std::string_view body) {
  auto a = decode(status, body, {{"emails", kind::texts}, {"error", kind::text}});
  if (!a) return Fail(a.error());
  if (auto e = text(*a, "error"); !e.empty()) return Fail(Error(e));
  std::vector<std::string> out;
  if (auto it = a->find("emails"); it != a->end() && it->is_array()) {
    // Null entries become empty strings, so the list keeps the length and order the service sent.
    for (const auto& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  }
  return out;
}

Result<bool> removeAnswer(int status, std::string_view body) {
  auto a = decode(status, body, {{"revoked", kind::flag}, {"error", kind::text}});
  if (!a) return Fail(a.error());
  if (auto e = text(*a, "error"); !e.empty()) return Fail(Error(e));
  // A missing or null flag counts as false, which makes Remove keep the stored token.
  bool revoked = false;
  if (auto it = a->find("revoked"); it != a->end() && it->is_boolean()) revoked = it->get<bool>();
  return revoked;
}

Result<std::string> Register(const Context& ctx, const std::string& setting, const std::string& email) {
  auto base = Endpoint(setting);
  if (!base) return Fail(base.error());
  json req = {{"email", email}};
  auto a = call(ctx, "POST", *base + "/api/mail/register", "", &req);
  if (!a) return Fail(a.error());
  return registerAnswer(a->status, a->body);
}

Result<std::string> Confirm(const Context& ctx, const std::string& setting, const std::string& pendingID,
                            const std::string& code) {
  auto base = Endpoint(setting);
  if (!base) return Fail(base.error());
  std::string token = tokenOrEmpty();
  json req = {{"code", TrimSpace(code)}, {"pending_id", pendingID}};
  const std::string url = *base + "/api/mail/confirm";
  auto a = call(ctx, "POST", url, token, &req);
  if (!a) return Fail(a.error());
  auto got = confirmAnswer(a->status, a->body);
  // A token the service no longer knows must not block a new confirmation.
  if (!got && !token.empty() && got.error().Find<Unauthorized>()) {
    a = call(ctx, "POST", url, "", &req);
    if (!a) return Fail(a.error());
    got = confirmAnswer(a->status, a->body);
  }
  if (!got) return Fail(got.error());
  const std::string& newToken = *got;
  if (!newToken.empty()) {
    // If storing fails the call fails too, although the service has already accepted the code.
    if (auto st = secrets::Set(std::string(secrets::kMailTokenRef), newToken); !st) {
      return Fail(st.error().Wrap("não foi possível guardar o token"));
    }
  }
  return newToken;
}

Result<std::vector<std::string>> Recipients(const Context& ctx, const std::string& setting) {
  auto base = Endpoint(setting);
  if (!base) return Fail(base.error());
  std::string token = tokenOrEmpty();
  // No token means no recipients: an empty list without any request, where Remove reports kNoToken
  // instead.
  if (token.empty()) return std::vector<std::string>{};
  auto a = call(ctx, "GET", *base + "/api/mail/recipients", token, nullptr);
  if (!a) return Fail(a.error());
  return recipientsAnswer(a->status, a->body);
}

Result<bool> Remove(const Context& ctx, const std::string& setting, const std::string& email) {
  auto base = Endpoint(setting);
  if (!base) return Fail(base.error());
  std::string token = tokenOrEmpty();
  if (token.empty()) return Failf("{}", kNoToken);
  json req = {{"email", email}};
  auto a = call(ctx, "POST", *base + "/api/mail/remove", token, &req);
  if (!a) return Fail(a.error());
  auto revoked = removeAnswer(a->status, a->body);
  if (!revoked) return Fail(revoked.error());
  // The token is dropped only when the service says it was revoked; otherwise it stays for later
  // calls. A failed deletion is ignored, and the result still reports the revocation.
  if (*revoked) (void)secrets::Delete(std::string(secrets::kMailTokenRef));
  return *revoked;
}

RunInfo RunInfoFromRecord(const history::RunRecord& r) {
  // The report service knows the statuses of old: a cancel is reported as the failure it was to it.
  std::string status(r.status == history::RunStatus::Cancelled ? "failed" : history::StatusText(r.status));
  RunInfo info{r.id, status, r.error, std::nullopt, r.size};
  // The zero time becomes an absent value, which Notify replaces with the current time.
  if (!history::IsZero(r.finished_at)) info.finished_at = r.finished_at;
  return info;
}

// Best effort: returns nothing, and a missing token, a bad endpoint or a failed post ends it
// silently, so reporting cannot make the caller's run fail.
void Notify(const Context& ctx, const config::File* cfg, const std::string& jobID, const RunInfo* run,
            const Error* runErr) {
  if (!cfg || !cfg->app.mail_report_enabled || !run || TrimSpace(run->id).empty()) return;
  std::string token = tokenOrEmpty();
  if (token.empty()) return;
  auto base = Endpoint(cfg->app.mail_report_url);
  if (!base) return;
  std::string jobName = jobID;
  if (auto j = cfg->BackupJobByID(jobID); j && !TrimSpace((*j)->name).empty()) jobName = (*j)->name;
  // Success needs both signs to agree: status "success" with a runErr is sent as "failure", and so
  // is any other status.
  std::string status = (!runErr && run->status == "success") ? "success" : "failure";
  // The run's own error text wins; runErr only fills in when that is empty.
  std::string errText = run->error;
  if (errText.empty() && runErr) errText = runErr->Text();
  SysTime finished = run->finished_at ? *run->finished_at : SystemClock()->Now();
  // ordered_json keeps the members in the order written here, where plain json would sort them by
  // name.
  nlohmann::ordered_json body = {
      {"run_id", run->id},
      {"job_name", clipJob(jobName)},
      {"status", status},
      {"finished_at", FormatRFC3339(finished)},
      {"size_bytes", run->size},
      {"error", Redact(errText)},
  };
  std::string bytes = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  Poster p;
  {
    // Copied out so that the lock is not held during the network call.
    std::lock_guard lock(hookMu);
    p = posterRef();
  }
  const std::string url = *base + "/api/mail/report";
  if (p) {
    (void)p(ctx, url, token, bytes);
  } else {
    (void)defaultPost(ctx, url, token, bytes);
  }
}

// Judges by status alone and leaves the answer's body unread, unlike the operations that go
// through decode.
Status defaultPost(const Context& ctx, const std::string& url, const std::string& token, const std::string& body) {
  auto a = doRequest(ctx, "POST", url, token, &body);
  if (!a) return Fail(a.error());
  if (a->status >= 300) return Failf("relatório não enviado ({})", a->status);
  return Ok();
}

}  // namespace tarnwell::mailreport
