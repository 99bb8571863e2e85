// Names of stored backups: a job's path template filled with its values and the time of the run.
#pragma once

#include <cctz/time_zone.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace tarnwell::pathlayout {

inline constexpr std::string_view kDefaultTemplate =
    "{prefix}/{customer}/{database}/{yyyy}/{mm}/{dd}/{job_name}_{HHmmss}.fbk";

struct PathVars {
  std::string prefix{};
  std::string customer{};
  std::string database{};
  std::string job_name{};
  std::string hostname{};  // empty: this computer's host name, sanitized
  // The time of the run, read in the zone it carries; absent means now, in local time.
  std::optional<SysTime> time{};
  std::optional<cctz::time_zone> zone{};
};

Result<std::string> Render(const std::string& tmpl, const PathVars& vars);
std::string Sanitize(const std::string& s);
Result<std::string> Preview(const std::string& tmpl);

}  // namespace tarnwell::pathlayout
