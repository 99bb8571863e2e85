// Names of stored backups: a job's path template filled with its values and the time of the run.
#pragma once

#include <cctz/time_zone.h>
#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tarnwell::pathlayout {

inline constexpr std::string_view kDefaultTemplate =
    "{prefix}/{customer}/{database}/{yyyy}/{mm}/{dd}/{job_name}_{HHmmss}.fbk";

// In a series' text (after Map), one digit of any value: the level an incremental copy's name carries.
inline constexpr char kLevelMark = '\x1e';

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

// Every key a template renders for one job's values, whatever the time: the time placeholders stay open
// and match digits of their width. Retention works on this series, so it never touches another job's
// copies or anything else kept in the same folder.
class Series {
 public:
  // The rendered text with each time placeholder left as a marker of its own.
  const std::string& Text() const { return text_; }
  // False when the template has no time placeholder: every run writes the same key.
  bool Timed() const;
  // The longest folder ("a/b/", or "" for the top) that every key of the series lies in.
  std::string Folder() const;
  // Whether key is one the series renders at some time.
  bool Matches(std::string_view key) const;
  // The same series after a change that every key of it goes through (an extension, a destination's
  // own folder). f must leave the markers alone, as any change of a key's ends does.
  Series Map(const std::function<std::string(const std::string&)>& f) const;

 private:
  friend Result<Series> RenderSeries(const std::string& tmpl, const PathVars& vars);
  explicit Series(std::string text);
  std::string text_;
  std::shared_ptr<const RE2> re_;
};

// Render with the time left open. vars.time and vars.zone are not used.
Result<Series> RenderSeries(const std::string& tmpl, const PathVars& vars);
std::string Sanitize(const std::string& s);
Result<std::string> Preview(const std::string& tmpl);

// Why a template cannot be filled, on the error Render and RenderSeries answer.
struct UnknownPlaceholders {
  std::vector<std::string> names;  // "{foo}", in the order they appear, once each
};
struct ControlCharacters {};

// A template typed by the user: Ok, or an error of kind Invalid on field, in Portuguese.
Status CheckTemplate(const std::string& tmpl, const std::string& field = "path_template");

}  // namespace tarnwell::pathlayout
