#include "pathlayout/pathlayout.h"

#include <re2/re2.h>
#include <unistd.h>

#include <chrono>

#include "base/strings.h"

namespace tarnwell::pathlayout {

std::string Sanitize(const std::string& s) {
  static const RE2 unsafe("[^a-zA-Z0-9._-]+");
  std::string out = TrimSpace(s);
  if (out.empty()) return "unknown";
  RE2::GlobalReplace(&out, unsafe, "_");
  return out;
}

namespace {
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string trimSlashes(std::string s) {
  size_t a = s.find_first_not_of('/');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of('/');
  return s.substr(a, b - a + 1);
}
}  // namespace

Result<std::string> Render(const std::string& tmpl, const PathVars& vars) {
  SysTime t = vars.time.value_or(std::chrono::system_clock::now());
  cctz::time_zone tz = vars.zone.value_or(LocalZone());
  std::string host = vars.hostname.empty() ? Sanitize(hostName()) : vars.hostname;

  std::string out = tmpl.empty() ? std::string(kDefaultTemplate) : tmpl;
  const std::pair<const char*, std::string> subs[] = {
      {"{prefix}", trimSlashes(vars.prefix)},
      {"{customer}", Sanitize(vars.customer)},
      {"{database}", Sanitize(vars.database)},
      {"{job_name}", Sanitize(vars.job_name)},
      {"{hostname}", host},
      {"{yyyy}", cctz::format("%Y", t, tz)},
      {"{mm}", cctz::format("%m", t, tz)},
      {"{dd}", cctz::format("%d", t, tz)},
      {"{HH}", cctz::format("%H", t, tz)},
      {"{mmss}", cctz::format("%M%S", t, tz)},
      {"{HHmmss}", cctz::format("%H%M%S", t, tz)},
      {"{timestamp}", FormatStamp(t, tz)},
  };
  for (const auto& [ph, value] : subs) out = ReplaceAll(out, ph, value);
  if (out.find('{') != std::string::npos) return Failf("unresolved placeholders in path: {}", out);
  out = ReplaceAll(out, "//", "/");
  if (StartsWith(out, "/")) out.erase(0, 1);
  return out;
}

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

}  // namespace tarnwell::pathlayout
