#include <filesystem>
#include <stdexcept>

#include "base/fspath.h"
#include "base/strings.h"

#include "base/timefmt.h"
#include "platform/file.h"
#include "update/internal.h"
#include "update/update.h"
#include "version/version.h"

namespace tarnwell::update {
namespace {

using json = nlohmann::json;

// Reads a member that must be a text when present (null counts as absent).
std::string textMember(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();  // throws on another type, reported as a parse failure
}

// Reports a wrong shape by throwing, as json::parse and textMember do; ParseManifest is the place
// that catches it.
Manifest decodeManifest(std::string_view body) {
  json j = json::parse(body);
  // Needed because find on a JSON array or number just finds nothing, so such a body would pass as
  // a manifest with every member absent.
  if (!j.is_object()) throw std::runtime_error("latest.json is not an object");
  Manifest m;
  m.version = textMember(j, "version");
  m.channel = textMember(j, "channel");
  m.published_at = textMember(j, "published_at");
  m.notes = textMember(j, "notes");
  if (auto it = j.find("windows"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("windows is not an object");
    WindowsAsset w;
    w.setup_url = textMember(*it, "setup_url");
    w.sha256 = textMember(*it, "sha256");
    if (auto s = it->find("size"); s != it->end() && !s->is_null()) {
      // 12 passes; 12.0 and "12" are refused. An absent or null size leaves the default 0.
      if (!s->is_number_integer()) throw std::runtime_error("size is not an integer");
      w.size = s->get<int64_t>();
    }
    m.windows = w;
  }
  return m;
}

}  // namespace

// The caller's time limit and trusted certificates, with our redirect rule: a redirect may not leave
// https (or loopback http).
platform::HttpClient channelClient(const platform::HttpClient* given, std::chrono::milliseconds fallback) {
  platform::HttpOptions o;
  o.timeout = given ? given->Options().timeout : fallback;
  if (given) o.caFile = given->Options().caFile;
  o.followRedirects = true;
  o.allowRedirect = [](const std::string& url) -> Status {
    auto u = platform::ParseURL(url);
    if (!u) return Fail(u.error());
    if (!platform::IsSecureOrLoopback(*u)) return Failf("{}", kInsecureChannel);
    return Ok();
  };
  return platform::HttpClient(std::move(o));
}

// An address that cannot be parsed fails with the parser's own error, which keeps a typing mistake
// apart from a refused scheme.
Status checkChannelURL(const std::string& url) {
  auto u = platform::ParseURL(url);
  if (!u) return Fail(u.error());
  if (!platform::IsSecureOrLoopback(*u)) return Failf("{}", kInsecureChannel);
  return Ok();
}

// nlohmann finds this through argument-dependent lookup, so it has to stay in the namespace of
// CheckResult. ordered_json keeps the members as inserted, where plain json would sort them by
// name.
void to_json(nlohmann::ordered_json& j, const CheckResult& r) {
  j = nlohmann::ordered_json{
      {"update_available", r.update_available},
      {"current_version", r.current_version},
      {"latest_version", r.latest_version},
      {"notes", r.notes},
      {"setup_url", r.setup_url},
      {"sha256", r.sha256},
      {"size", r.size},
      {"channel", r.channel},
      {"checked_at", r.checked_at},
      {"message", r.message},
      {"disabled", r.disabled},
  };
}

// Both sources are trimmed, so an empty result means that no channel is set, the case Check
// answers with disabled.
std::string ResolveBaseURL(const std::string& setting) {
  std::string s = TrimSpace(setting);
  return s.empty() ? TrimSpace(version::DefaultUpdateBaseURL()) : s;
}

std::string latestURL(std::string_view base) {
  std::string b = TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/latest.json";
}

Result<Manifest> FetchManifest(const platform::HttpClient* client, const std::string& base, const Context& ctx) {
  const std::string url = latestURL(base);
  if (auto st = checkChannelURL(url); !st) return Fail(st.error().Wrap("baixar manifesto"));
  auto c = channelClient(client, std::chrono::seconds(30));
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  // Shared by the two handlers: onStatus stores the status and onBody reads it to choose between
  // keeping the whole body and just its start.
  int status = 0;
  std::string body;
  platform::HttpHandlers h;
  h.onStatus = [&](int s) {
    status = s;
    return true;
  };
  h.onBody = [&](std::string_view chunk) {
    if (status == 200) {
      body.append(chunk);
      return true;
    }
    // Only the start of an error answer is quoted.
    body.append(chunk.substr(0, 512 - std::min<size_t>(512, body.size())));
    // False ends the transfer once 512 bytes are held: after chunks of 400 and 300 bytes, 400 +
    // 112 are kept. The status test below needs Do to give the status even after such a stop.
    return body.size() < 512;
  };
  auto st = c.Do(ctx, req, h);
  if (!st) return Fail(st.error().Wrap("baixar manifesto"));
  if (*st != 200) return Failf("manifesto HTTP {}: {}", *st, TrimSpace(body));
  return ParseManifest(body);
}

// Turns each exception of decodeManifest into an error result, so callers need no try block. A
// version made of blanks is refused like a missing one; the stored text itself stays untrimmed,
// and Normalize trims it later.
Result<Manifest> ParseManifest(std::string_view body) {
  Manifest m;
  try {
    m = decodeManifest(body);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()).Wrap("parse latest.json"));
  }
  if (TrimSpace(m.version).empty()) return Failf("manifesto sem version");
  return m;
}

Result<CheckResult> Check(const platform::HttpClient* client, const Clock& clock, const std::string& baseIn,
                          const std::string& current, const Context& ctx) {
  std::string base = TrimSpace(baseIn);
  CheckResult r;
  r.current_version = current;
  r.checked_at = FormatRFC3339(clock.Now());
  // No channel is a successful result with disabled set, not an error, and nothing is sent.
  // current_version and checked_at are filled in before this point, so they are present here too.
  if (base.empty()) {
    r.disabled = true;
    r.message = std::string(kDisabledMessage);
    return r;
  }
  auto m = FetchManifest(client, base, ctx);
  if (!m) return Fail(m.error());
  r.latest_version = m->version;
  r.notes = m->notes;
  r.channel = m->channel;
  // Without a windows part the addresses stay empty and size stays 0, while update_available can
  // still become true.
  if (m->windows) {
    r.setup_url = m->windows->setup_url;
    r.sha256 = m->windows->sha256;
    r.size = m->windows->size;
  }
  // If either version cannot be read, the whole check fails rather than reporting "up to date".
  auto cmp = Compare(m->version, current);
  if (!cmp) return Fail(cmp.error());
  // Equal and older published versions both count as up to date: with 1.3.1 running, a manifest
  // that says 1.3.0 compares as -1 and offers nothing.
  r.update_available = *cmp == 1;
  r.message = r.update_available ? fmt::format("Nova versão {} disponível (atual: {}).", m->version, current)
                                 : std::string(kUpToDateMessage);
  return r;
}

Result<Version> Normalize(std::string_view in) {
  std::string s = TrimSpace(in);
  if (StartsWith(s, "v")) s.erase(0, 1);
  if (StartsWith(s, "V")) s.erase(0, 1);
  if (s.empty()) return Failf("versão vazia");
  if (auto cut = s.find_first_of("-+"); cut != std::string::npos) s.resize(cut);
  auto invalid = [&] { return Failf("versão inválida: {}", Quote(s)); };
  auto parts = Split(s, ".");
  if (parts.size() > 3) return invalid();
  uint64_t nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p.empty()) return invalid();
    uint64_t v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return invalid();
      // Tests before multiplying that v * 10 + digit stays within INT64_MAX. With v =
      // 922337203685477580, the digit 7 just fits and 8 is refused.
      if (v > (uint64_t(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    nums[i] = v;
  }
  return Version{nums[0], nums[1], nums[2]};
}

Result<int> Compare(std::string_view a, std::string_view b) {
  auto va = Normalize(a);
  if (!va) return Fail(va.error());
  auto vb = Normalize(b);
  if (!vb) return Fail(vb.error());
  // Tuples compare from left to right as numbers, so 1.10.0 is newer than 1.9.9, which a
  // comparison of texts would get wrong.
  auto key = [](const Version& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (key(*va) > key(*vb)) return 1;
  if (key(*va) < key(*vb)) return -1;
  return 0;
}

// A missing file, broken JSON or a member that is not a text all come back as empty strings, which
// ShouldCheckDaily takes as "check now".
std::pair<std::string, std::string> LoadState(const std::string& folder) {
  auto data = platform::ReadFile(UTF8Of(PathOf(folder) / kStateFile));
  if (!data) return {};
  // With exceptions turned off, bad JSON gives a discarded value, tested on the next line.
  json j = json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto member = [&](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {member("last_check_at"), member("last_result")};
}

Status SaveState(const std::string& folder, const std::string& lastCheckAt, const std::string& lastResult) {
  if (auto st = platform::MakeOwnDirPrivate(folder); !st) return st;
  nlohmann::ordered_json j = {{"last_check_at", lastCheckAt}, {"last_result", lastResult}};
  std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return platform::WriteFileAtomic(UTF8Of(PathOf(folder) / kStateFile), text, 0600);
}

// An unreadable time counts as unknown. After a check at 10:00, 09:59 the next day gives false and
// 10:00 gives true.
bool ShouldCheckDaily(const Clock& clock, const std::string& folder) {
  auto [last, result] = LoadState(folder);
  if (last.empty()) return true;
  auto t = ParseRFC3339(last);
  if (!t) return true;
  return clock.Now() - *t >= std::chrono::hours(24);
}

// A failed save is ignored on purpose: the old state stays in force, and the cost is another check
// sooner than needed.
void MarkChecked(const Clock& clock, const std::string& folder, const std::string& result) {
  (void)SaveState(folder, FormatRFC3339(clock.Now()), result);
}

}  // namespace tarnwell::update
