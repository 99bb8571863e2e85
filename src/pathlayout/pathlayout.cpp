/*
 * Fills path templates, either into a finished key or into a pattern matching the keys one job can
 * produce. Render and RenderSeries share fill and differ only in what they supply for a time
 * field: formatted digits, or a one-character marker. Series turns those markers into digit
 * patterns, so anything changed in fill affects both the names written and the names later
 * recognised. CheckTemplate runs both routes on a user's template and words the first error for
 * the form.
 */
#include "pathlayout/pathlayout.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/strings.h"
#include "platform/host.h"

namespace tarnwell::pathlayout {

// A run of other characters becomes one "_": " Acme & Cia " gives "Acme_Cia". Slashes and braces
// are replaced too, so a value can add neither a folder level nor a placeholder.
std::string Sanitize(const std::string& s) {
  static const RE2 unsafe("[^a-zA-Z0-9._-]+");
  std::string out = TrimSpace(s);
  if (out.empty()) return "unknown";
  RE2::GlobalReplace(&out, unsafe, "_");
  return out;
}

namespace {
std::string hostName() { return platform::HostName(); }

// Slashes inside stay, so "/a/b/" gives "a/b" and a prefix may span several folders.
std::string trimSlashes(std::string s) {
  size_t a = s.find_first_not_of('/');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of('/');
  return s.substr(a, b - a + 1);
}
}  // namespace

namespace {
// The time placeholders, in the order they are filled, with the digits each one writes.
struct TimeField {
  const char* placeholder;
  const char* format;  // cctz format of the value
  const char* digits;  // what a key holds in its place
};
// An entry's index is also its marker: "{yyyy}" is \x01 and "{timestamp}" is \x07. The digits must
// match the width its format writes, or Series stops recognising keys that Render produced. The
// braces are part of the search text, so "{mmss}" is not found inside "{HHmmss}".
constexpr TimeField kTimeFields[] = {
    {"{yyyy}", "%Y", "\\d{4}"},  {"{mm}", "%m", "\\d{2}"},       {"{dd}", "%d", "\\d{2}"},
    {"{HH}", "%H", "\\d{2}"},    {"{mmss}", "%M%S", "\\d{4}"},   {"{HHmmss}", "%H%M%S", "\\d{6}"},
    {"{timestamp}", "%Y%m%d_%H%M%S", "\\d{8}_\\d{6}"},
};
// A series marks each open time field with a control character no value or sane template holds.
constexpr char kFirstMarker = '\x01';
bool isMarker(char c) { return c >= kFirstMarker && c < kFirstMarker + char(std::size(kTimeFields)); }

// What is left between braces once every known placeholder is filled.
UnknownPlaceholders unknownIn(const std::string& text) {
  UnknownPlaceholders u;
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    size_t close = text.find_first_of("{}", open + 1);
    // A "{" that meets another "{" or the end of the text is reported alone: "{a{foo}" gives "{"
    // and "{foo}".
    std::string name = close != std::string::npos && text[close] == '}' ? text.substr(open, close - open + 1)
                                                                          : text.substr(open, 1);
    if (std::find(u.names.begin(), u.names.end(), name) == u.names.end()) u.names.push_back(name);
  }
  return u;
}

// Fills every placeholder; a time field gets time(i). The slash rules come after, as for a key.
Result<std::string> fill(const std::string& tmpl, const PathVars& vars,
                         const std::function<std::string(size_t)>& time) {
  // A given hostname is used as it stands; only the computer's own name is sanitized here.
  std::string host = vars.hostname.empty() ? Sanitize(hostName()) : vars.hostname;
  std::string out = tmpl.empty() ? std::string(kDefaultTemplate) : tmpl;
  const std::pair<const char*, std::string> subs[] = {
      {"{prefix}", trimSlashes(vars.prefix)},       {"{customer}", Sanitize(vars.customer)},
      {"{database}", Sanitize(vars.database)},      {"{job_name}", Sanitize(vars.job_name)},
      {"{hostname}", host},
  };
  // The prefix is filled first, so placeholders written inside it are filled by the later passes.
  for (const auto& [ph, value] : subs) out = ReplaceAll(out, ph, value);
  for (size_t i = 0; i < std::size(kTimeFields); ++i) out = ReplaceAll(out, kTimeFields[i].placeholder, time(i));
  if (out.find('{') != std::string::npos) {
    return Fail(Error::Format("unresolved placeholders in path: {}", out).With(unknownIn(out)));
  }
  // An empty prefix leaves "/acme/..." from "{prefix}/{customer}/...". Dropping the leading slash
  // keeps the key relative.
  out = ReplaceAll(out, "//", "/");
  if (StartsWith(out, "/")) out.erase(0, 1);
  return out;
}
}  // namespace

Result<std::string> Render(const std::string& tmpl, const PathVars& vars) {
  // The time is read once, so all placeholders of one path agree.
  SysTime t = vars.time.value_or(SystemClock()->Now());
  cctz::time_zone tz = vars.zone.value_or(LocalZone());
  return fill(tmpl, vars, [&](size_t i) { return cctz::format(kTimeFields[i].format, t, tz); });
}

Series::Series(std::string text) : text_(std::move(text)) {
  std::string pattern;
  size_t lit = 0;
  // Runs one step past the end so the last literal piece is added too. Literals are quoted:
  // "db/\x01.fbk" matches "db/2026.fbk" but not "db/2026xfbk".
  for (size_t i = 0; i <= text_.size(); ++i) {
    if (i < text_.size() && !isMarker(text_[i]) && text_[i] != kLevelMark) continue;
    pattern += RE2::QuoteMeta(std::string_view(text_).substr(lit, i - lit));
    if (i < text_.size()) pattern += text_[i] == kLevelMark ? "\\d" : kTimeFields[text_[i] - kFirstMarker].digits;
    lit = i + 1;
  }
  re_ = std::make_shared<const RE2>(pattern);
}

bool Series::Timed() const {
  // The level mark lies outside the marker range, so a series with only that mark is still not
  // timed.
  return std::any_of(text_.begin(), text_.end(), isMarker);
}

std::string Series::Folder() const {
  // Cuts at the first open field, then at the last slash before it: "a/b/c_\x06.fbk" gives "a/b/".
  // The partial name "c_" is left out because it is no folder.
  auto open = std::find_if(text_.begin(), text_.end(), isMarker);
  std::string fixed(text_.begin(), open);
  auto slash = fixed.rfind('/');
  return slash == std::string::npos ? "" : fixed.substr(0, slash + 1);
}

// The whole key must match, so "x.fbk.tmp" is not taken for "x.fbk". A pattern RE2 cannot compile
// matches nothing.
bool Series::Matches(std::string_view key) const { return re_->ok() && RE2::FullMatch(key, *re_); }

// Goes through the constructor, so the pattern is compiled again for the changed text, including a
// kLevelMark that f adds.
Series Series::Map(const std::function<std::string(const std::string&)>& f) const { return Series(f(text_)); }

Result<Series> RenderSeries(const std::string& tmpl, const PathVars& vars) {
  // These are the texts fill inserts without Sanitize. A stray \x01 in one of them would later be
  // read as an open year and match keys the job never wrote.
  for (const std::string* text : {&tmpl, &vars.prefix, &vars.hostname}) {
    if (std::any_of(text->begin(), text->end(), isMarker)) {
      return Fail(Error::Format("control characters in path template: {}", Quote(*text)).With(ControlCharacters{}));
    }
  }
  auto text = fill(tmpl, vars, [](size_t i) { return std::string(1, char(kFirstMarker + i)); });
  if (!text) return Fail(text.error());
  return Series(std::move(*text));
}

// Fixed values and UTC give the same sample on any machine: the default template shows
// "firebird/acme/demo/2026/06/01/daily_023000.fbk".
Result<std::string> Preview(const std::string& tmpl) {
  PathVars v{.prefix = "firebird",
             .customer = "acme",
             .database = "demo",
             .job_name = "daily",
             .hostname = "server01",
             .time = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + std::chrono::hours{2} +
                     std::chrono::minutes{30},
             .zone = cctz::utc_time_zone()};
  return Render(tmpl, v);
}

Status CheckTemplate(const std::string& tmpl, const std::string& field) {
  Status prev = Ok();
  // RenderSeries comes first because it alone rejects control characters. The test of prev on the
  // next line keeps its error from being replaced by Preview's.
  if (auto series = RenderSeries(tmpl, {}); !series) prev = Fail(series.error());
  if (auto shown = Preview(tmpl); prev && !shown) prev = Fail(shown.error());
  if (prev) return Ok();
  if (const auto* u = prev.error().Find<UnknownPlaceholders>()) {
    return Fail(InvalidField(field, fmt::format("marcador desconhecido no caminho: {}. Use {{prefix}}, {{customer}}, "
                                                "{{database}}, {{job_name}}, {{hostname}}, {{yyyy}}, {{mm}}, {{dd}}, "
                                                "{{HH}}, {{mmss}}, {{HHmmss}} ou {{timestamp}}",
                                                fmt::join(u->names, ", ")))
                    .Wrap("template do caminho inválido"));
  }
  if (prev.error().Find<ControlCharacters>()) {
    return Fail(InvalidField(field, "o caminho tem caracteres de controle; apague e digite de novo")
                    .Wrap("template do caminho inválido"));
  }
  // Other errors keep their own text and are still tied to the field, so the form can show where
  // the problem is.
  return Fail(prev.error().Wrap("template do caminho inválido").With(kind::Invalid{field}));
}

}  // namespace tarnwell::pathlayout
