// "tarnwell cron next": shows when a schedule expression would run, to check one before saving a job.
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "commands.h"

namespace tarnwell::cli {
namespace {

constexpr const char* kUsage = "uso: tarnwell cron next EXPR [--tz FUSO] [--from RFC3339] [-n N]";

// Reads "--name value", "--name=value", "-name value" or "-name=value"; true when args[i] is that flag.
bool flagValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& out,
               bool& missing) {
  // On a match with a separate value, i moves on to that value, so the caller's loop does not see
  // it again as a word. "missing" is set when the flag is the last argument; the result is still
  // true, so that the caller reports wrong usage instead of taking the flag for part of the
  // expression.
  const std::string& a = args[i];
  for (const std::string& dash : {std::string("--"), std::string("-")}) {
    std::string f = dash + name;
    if (a == f) {
      if (i + 1 >= args.size()) {
        missing = true;
        return true;
      }
      // The next argument is taken whatever it looks like: "-n -3" stores "-3", which the count
      // check in cronCmd then rejects.
      out = args[++i];
      return true;
    }
    // The "=" is part of the comparison, so "--tzx" does not pass for "--tz". For "--tz=UTC" the
    // value starts at position 5.
    if (a.rfind(f + "=", 0) == 0) {
      out = a.substr(f.size() + 1);
      return true;
    }
  }
  return false;
}

int cronCmd(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "next") return UsageError(kUsage);
  std::string tz, from, count = "5";
  std::vector<std::string> words;
  bool onlyWords = false;
  for (size_t i = 1; i < args.size(); ++i) {
    bool missing = false;
    if (!onlyWords && args[i] == "--") {
      onlyWords = true;
      continue;
    }
    if (!onlyWords && (flagValue(args, i, "tz", tz, missing) || flagValue(args, i, "from", from, missing) ||
                       flagValue(args, i, "n", count, missing))) {
      if (missing) return UsageError(kUsage);
      continue;
    }
    words.push_back(args[i]);
  }
  // The expression may come quoted as one argument or as several words.
  std::string expr;
  for (const auto& w : words) expr += (expr.empty() ? "" : " ") + w;

  // The zone schedules run by: the configuration's, unless another is asked for.
  cctz::time_zone zone = LocalZone();
  bool configured = false;
  if (tz.empty()) {
    tz = app::ConfiguredTimezone();
    configured = !tz.empty();
  }
  if (!tz.empty()) {
    auto z = LoadZone(tz);
    if (!z) return UsageError(configured ? "fuso horário desconhecido em app.timezone: " + tz : "fuso horário desconhecido: " + tz);
    zone = *z;
  }
  SysTime t = SystemClock()->Now();
  if (!from.empty()) {
    auto f = ParseRFC3339(from);
    if (!f) return UsageError("horário --from inválido (use RFC 3339, como 2026-06-01T02:00:00Z): " + from);
    t = *f;
  }
  long long n = 0;
  try {
    size_t used = 0;
    n = std::stoll(count, &used);
    if (used != count.size() || n < 1) throw std::invalid_argument(count);
  } catch (const std::exception&) {
    return UsageError("-n inválido (use um número positivo): " + count);
  }

  auto times = app::NextRunTimes(expr, zone, t, n);
  if (!times) return UsageError(times.error().Text());
  if (times->empty()) {
    std::fprintf(stderr, "nenhum horário nos próximos cinco anos\n");
    return 1;
  }
  for (const auto& line : *times) std::printf("%s\n", line.c_str());
  // Said apart from the times, which carry their offset: a script reads them alone.
  const bool ownZone = expr.starts_with("TZ=") || expr.starts_with("CRON_TZ=");
  if (configured && !ownZone) std::fprintf(stderr, "fuso: %s (app.timezone)\n", zone.name().c_str());
  return 0;
}

Register r({"cron", "  cron next EXPR [--tz FUSO] [--from RFC3339] [-n N]\n"
                    "                          mostra os próximos horários de um agendamento\n",
            cronCmd});

}  // namespace
}  // namespace tarnwell::cli
