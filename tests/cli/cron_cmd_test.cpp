/*
 * Runs the built program as a child process with `cron next` arguments and compares its exit code,
 * standard output and error text with exact strings. One helper starts the process and flattens
 * the outcome, so a refused command is checked the same way as an accepted one. Expected times
 * stay fixed because the cases that print them pass `--from`.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "process/process.h"
#include "support/testenv.h"

namespace tarnwell {
namespace {

struct ran {
  std::string out, err;
  int code;
};

ran tarnwellCmd(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  process::Command c;
  c.path = TARNWELL_EXE;
  c.args = std::move(args);
  c.env = std::move(env);
  // When Run returns an error, `r` holds no output to read, so the streams and exit code come from
  // `partial`, which Run was handed for that.
  process::Output partial;
  auto r = process::Run(Context::Background(), c, &partial);
  if (r) return {r->out, r->err, r->exitCode};
  return {partial.out, partial.err, partial.exitCode};
}

TEST(CronNext, PrintsRunTimes) {
  struct c {
    std::vector<std::string> args;
    std::string out;
  };
  // Two cases fall on a skipped hour. In New York 02:30 does not exist on 2025-03-09, so the run
  // comes at 03:00-04:00 and the next day is back at 02:30; in São Paulo midnight is skipped on
  // 2018-11-04, so `@daily` gives 01:00 once.
  std::vector<c> cases = {
      {{"cron", "next", "30 2 * * *", "--tz", "America/New_York", "--from", "2025-03-08T12:00:00-05:00", "-n", "2"},
       "2025-03-09T03:00:00-04:00\n2025-03-10T02:30:00-04:00\n"},
      {{"cron", "next", "TZ=America/Sao_Paulo", "@daily", "--from=2018-11-03T12:00:00-03:00", "-n=2"},
       "2018-11-04T01:00:00-02:00\n2018-11-05T00:00:00-02:00\n"},
      {{"cron", "next", "@every 90s", "--tz", "UTC", "--from", "2026-01-01T00:00:00Z", "-n", "2"},
       "2026-01-01T00:01:30Z\n2026-01-01T00:03:00Z\n"},
      {{"cron", "next", "0 9 * * mon", "--tz", "Asia/Tokyo", "--from", "2026-03-10T00:00:00Z", "-n", "1"},
       "2026-03-16T09:00:00+09:00\n"},
  };
  for (const auto& k : cases) {
    auto r = tarnwellCmd(k.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, k.out) << k.args[2];
  }
  // Without -n: five times.
  auto five = tarnwellCmd({"cron", "next", "@hourly", "--tz", "UTC", "--from", "2026-01-01T00:00:00Z"});
  // The start instant is not itself a result: from 00:00 exactly, the first hourly time is 01:00.
  EXPECT_EQ(five.out,
            "2026-01-01T01:00:00Z\n2026-01-01T02:00:00Z\n2026-01-01T03:00:00Z\n2026-01-01T04:00:00Z\n"
            "2026-01-01T05:00:00Z\n");
}

// Without --tz, the zone the schedules run by: the configuration's, said on the error output.
TEST(CronNext, TheConfiguredZoneByDefault) {
  testenv::TempDir dir;
  std::filesystem::create_directories(dir.str() + "/Tarnwell");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // program starts.
  std::ofstream(dir.str() + "/Tarnwell/config.yaml") << "app:\n  timezone: Asia/Tokyo\n";
  auto r = tarnwellCmd({"cron", "next", "0 9 * * mon", "--from", "2026-03-10T00:00:00Z", "-n", "1"},
                       {{"APPDATA", dir.str()}, {"XDG_CONFIG_HOME", dir.str()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "2026-03-16T09:00:00+09:00\n");
  // The zone note stays off standard output, which carries just the times.
  EXPECT_EQ(r.err, "fuso: Asia/Tokyo (app.timezone)\n");
  std::ofstream(dir.str() + "/Tarnwell/config.yaml") << "app:\n  timezone: Marte/Olimpo\n";
  auto bad = tarnwellCmd({"cron", "next", "@daily"}, {{"APPDATA", dir.str()}, {"XDG_CONFIG_HOME", dir.str()}});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "fuso horário desconhecido em app.timezone: Marte/Olimpo\n");
}

TEST(CronNext, RefusedInput) {
  struct c {
    std::vector<std::string> args;
    std::string err;
    int code;
  };
  // The last case parses, but 30 February never comes from any start date, so it exits 1 where
  // malformed input exits 2.
  std::vector<c> cases = {
      {{"cron", "next", "0 0 * * * *"}, "são 5 campos (minuto hora dia mês dia-da-semana), e há 6: [0 0 * * * *]\n", 2},
      {{"cron", "next", "*/0 * * * *"}, "campo minuto (0 a 59): o passo de \"*/0\" precisa ser maior que zero\n", 2},
      {{"cron", "next", ""}, "agendamento vazio\n", 2},
      {{"cron", "next", "@daily", "--tz", "Nope/Zone"}, "fuso horário desconhecido: Nope/Zone\n", 2},
      {{"cron", "next", "@daily", "--from", "yesterday"}, "horário --from inválido (use RFC 3339, como 2026-06-01T02:00:00Z): yesterday\n", 2},
      {{"cron", "next", "@daily", "-n", "0"}, "-n inválido (use um número positivo): 0\n", 2},
      {{"cron"}, "uso: tarnwell cron next EXPR [--tz FUSO] [--from RFC3339] [-n N]\n", 2},
      {{"cron", "next", "0 0 30 2 *"}, "nenhum horário nos próximos cinco anos\n", 1},
  };
  for (const auto& k : cases) {
    auto r = tarnwellCmd(k.args);
    // Labelled by `k.err` because the bare `cron` case has no third argument to print.
    EXPECT_EQ(r.code, k.code) << k.err;
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tarnwell
