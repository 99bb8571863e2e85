#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "scheduler/cron.h"

namespace tarnwell::scheduler {
namespace {

// A malformed literal is reported as a test failure and a default time is returned, so the empty
// result is never dereferenced.
SysTime at(const char* rfc) {
  auto t = ParseRFC3339(rfc);
  EXPECT_TRUE(t.has_value()) << rfc;
  return t.value_or(SysTime{});
}

// The next n run times after from, written in the expression's zone (or loc).
std::vector<std::string> nextTimes(const std::string& expr, const char* from, const std::string& loc, int n) {
  auto s = Parse(expr);
  // gtest's ASSERT macros need a function returning void, so failure is noted here and an empty
  // list returned.
  EXPECT_TRUE(s.has_value()) << expr << ": " << (s ? "" : s.error().Text());
  if (!s) return {};
  auto zone = LoadZone(loc);
  EXPECT_TRUE(zone.has_value()) << loc;
  // The zone used for display follows the same priority as the schedule: the expression's own
  // first, then loc.
  auto shown = (*s)->Zone().value_or(*zone);
  std::vector<std::string> out;
  SysTime t = at(from);
  for (int i = 0; i < n; ++i) {
    auto next = (*s)->Next(t, *zone);
    // No further run time leaves the list short, which the callers' comparison then reports.
    if (!next) break;
    out.push_back(FormatRFC3339(*next, shown));
    // Works because Next() answers with a time strictly after the one given; an inclusive answer
    // would repeat the same entry.
    t = *next;
  }
  return out;
}

// The length of want also decides how many run times are asked for.
struct accepted {
  std::string expr;
  std::vector<std::string> want;
};

// From Tuesday 2026-03-10 10:15:30 UTC, read in UTC unless the expression names a zone.
TEST(CronParse, AcceptedExpressions) {
  const char* from = "2026-03-10T10:15:30Z";
  // A value with a step but no end runs to the top of the field: "5/20" means minutes 5, 25 and
  // 45. Field expressions land on whole minutes, while "@every" counts from the given moment and
  // keeps its seconds: 10:15:30 plus 1h30m is 11:45:30. With both day fields set, "0 0 1-7 * mon"
  // takes the Mondays 16, 23 and 30 March and then Wednesday 1 April.
  std::vector<accepted> cases = {
      {"* * * * *", {"2026-03-10T10:16:00Z", "2026-03-10T10:17:00Z"}},
      {"0 3 * * *", {"2026-03-11T03:00:00Z", "2026-03-12T03:00:00Z"}},
      {"*/15 * * * *", {"2026-03-10T10:30:00Z", "2026-03-10T10:45:00Z", "2026-03-10T11:00:00Z"}},
      {"5/20 * * * *", {"2026-03-10T10:25:00Z", "2026-03-10T10:45:00Z", "2026-03-10T11:05:00Z"}},
      {"10-40/10 * * * *", {"2026-03-10T10:20:00Z", "2026-03-10T10:30:00Z", "2026-03-10T10:40:00Z",
                            "2026-03-10T11:10:00Z"}},
      {"0,30 9-17 * * *", {"2026-03-10T10:30:00Z", "2026-03-10T11:00:00Z"}},
      {"? ? ? ? ?", {"2026-03-10T10:16:00Z"}},
      {"0 0 1 jan *", {"2027-01-01T00:00:00Z"}},
      {"0 0 1 JAN,Jul *", {"2026-07-01T00:00:00Z", "2027-01-01T00:00:00Z"}},
      {"0 0 * * SUN", {"2026-03-15T00:00:00Z", "2026-03-22T00:00:00Z"}},
      {"0 12 * * Mon-Fri", {"2026-03-10T12:00:00Z", "2026-03-11T12:00:00Z"}},
      {"0 22 * * 0,6", {"2026-03-14T22:00:00Z", "2026-03-15T22:00:00Z", "2026-03-21T22:00:00Z"}},
      {"0 0 1,15 * *", {"2026-03-15T00:00:00Z", "2026-04-01T00:00:00Z"}},
      {"0 0 29 feb *", {"2028-02-29T00:00:00Z"}},
      {"0 0 * 2 ?", {"2027-02-01T00:00:00Z"}},
      // Both day fields restricted: either one is enough.
      {"0 0 12 * fri", {"2026-03-12T00:00:00Z", "2026-03-13T00:00:00Z", "2026-03-20T00:00:00Z"}},
      {"0 0 1-7 * mon", {"2026-03-16T00:00:00Z", "2026-03-23T00:00:00Z", "2026-03-30T00:00:00Z",
                         "2026-04-01T00:00:00Z"}},
      // "*/1" is still every day, so only the weekday restricts; "*/2" restricts the day of the month.
      {"0 0 */1 * mon", {"2026-03-16T00:00:00Z"}},
      {"0 0 */2 * mon", {"2026-03-11T00:00:00Z", "2026-03-13T00:00:00Z", "2026-03-15T00:00:00Z",
                         "2026-03-16T00:00:00Z"}},
      {"@yearly", {"2027-01-01T00:00:00Z"}},
      {"@annually", {"2027-01-01T00:00:00Z"}},
      {"@monthly", {"2026-04-01T00:00:00Z", "2026-05-01T00:00:00Z"}},
      {"@weekly", {"2026-03-15T00:00:00Z", "2026-03-22T00:00:00Z"}},
      {"@daily", {"2026-03-11T00:00:00Z"}},
      {"@midnight", {"2026-03-11T00:00:00Z"}},
      {"@hourly", {"2026-03-10T11:00:00Z", "2026-03-10T12:00:00Z"}},
      {"@every 1h30m", {"2026-03-10T11:45:30Z", "2026-03-10T13:15:30Z"}},
      {"@every 90s", {"2026-03-10T10:17:00Z"}},
      {"@every 90.9s", {"2026-03-10T10:17:00Z"}},  // rounded down to whole seconds
      {"@every 500ms", {"2026-03-10T10:15:31Z", "2026-03-10T10:15:32Z"}},  // at least one second
      {"@every 0s", {"2026-03-10T10:15:31Z"}},
      {"  0 3 * * *  ", {"2026-03-11T03:00:00Z"}},
      {"TZ=America/New_York 0 9 * * *", {"2026-03-10T09:00:00-04:00", "2026-03-11T09:00:00-04:00"}},
      {"CRON_TZ=Asia/Tokyo 30 8 * * *", {"2026-03-11T08:30:00+09:00"}},
      {"TZ=America/Sao_Paulo @daily", {"2026-03-11T00:00:00-03:00"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTimes(c.expr, from, "UTC", static_cast<int>(c.want.size())), c.want) << c.expr;
  }
}

TEST(CronParse, AgentZoneAppliesWithoutTZ) {
  // 09:00 in São Paulo is 12:00 UTC, still ahead of the starting time, so the run falls on the
  // same day.
  EXPECT_EQ(nextTimes("0 9 * * *", "2026-03-10T10:15:30Z", "America/Sao_Paulo", 1),
            std::vector<std::string>{"2026-03-10T09:00:00-03:00"});
}

TEST(CronParse, ImpossibleDateNeverFires) {
  // Each field is within its own range, so parsing succeeds; only the search finds that 30
  // February never comes. 29 February, in the table above, is found two years ahead.
  auto s = Parse("0 0 30 2 *");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE((*s)->Next(at("2026-01-01T00:00:00Z"), cctz::utc_time_zone()).has_value());
}

// Found by the fuzz target: an interval that would pass the clock's last representable time wrapped
// to a time before the one given.
TEST(CronParse, IntervalBeyondTheClockNeverFires) {
  // The second expression adds up to 300033.602 hours, about 34 years. One step of that still
  // fits, so the loop takes up to ten, some 342 years in all, to run into the limit.
  for (const char* expr : {"@every 2500000h", "@every .2h3.2h30.2h300000.002h"}) {
    auto s = Parse(expr);
    ASSERT_TRUE(s.has_value()) << expr;
    SysTime t = at("2026-03-29T00:30:00Z");
    for (int i = 0; i < 10; ++i) {
      auto next = (*s)->Next(t, cctz::utc_time_zone());
      if (!next) break;
      // The rule that matters here: a result is either later than the time given or absent, never
      // earlier.
      EXPECT_GT(*next, t) << expr;
      t = *next;
    }
  }
  auto far = Parse("@every 2500000h");
  ASSERT_TRUE(far.has_value());
  // 2500000 hours is about 285 years, which from 2026 would reach 2311, so there is no next time.
  // The 1000000 hours below are about 114 years, end in 2140 and must come back exact.
  EXPECT_FALSE((*far)->Next(at("2026-03-29T00:30:00Z"), cctz::utc_time_zone()).has_value());
  auto near = Parse("@every 1000000h");
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ((*near)->Next(at("2026-03-29T00:30:00Z"), cctz::utc_time_zone()),
            at("2026-03-29T00:30:00Z") + std::chrono::hours(1000000));
}

TEST(CronParse, RefusedExpressions) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "agendamento vazio"},
      {"   ", "agendamento vazio"},
      {"0 0 0 * * *", "são 5 campos (minuto hora dia mês dia-da-semana), e há 6: [0 0 0 * * *]"},
      {"0 0 * *", "são 5 campos (minuto hora dia mês dia-da-semana), e há 4: [0 0 * *]"},
      {"@often", "atalho desconhecido: @often (use @yearly, @monthly, @weekly, @daily, @hourly ou @every)"},
      {"@Daily", "atalho desconhecido: @Daily (use @yearly, @monthly, @weekly, @daily, @hourly ou @every)"},
      {"@every 1x", "intervalo inválido em @every 1x: unidade desconhecida \"x\" na duração \"1x\" (use s, m ou h)"},
      {"@every 10", "intervalo inválido em @every 10: falta a unidade na duração \"10\" (ex.: 10m)"},
      {"@every abc", "intervalo inválido em @every abc: duração inválida \"abc\" (ex.: 90m, 1h30m)"},
      {"@every .s", "intervalo inválido em @every .s: duração inválida \".s\" (ex.: 90m, 1h30m)"},
      {"TZ=Mars/Olympus 0 0 * * *", "fuso horário desconhecido: Mars/Olympus"},
      {"CRON_TZ=Nowhere @daily", "fuso horário desconhecido: Nowhere"},
      {"*/5/2 * * * *", "campo minuto (0 a 59): barras demais em \"*/5/2\""},
      {"1-2-3 * * * *", "campo minuto (0 a 59): hífens demais em \"1-2-3\""},
      {"x * * * *", "campo minuto (0 a 59): \"x\" não é um número"},
      {"0 0 * foo *", "campo mês (1 a 12): \"foo\" não é um número"},
      {"-5 * * * *", "campo minuto (0 a 59): \"\" não é um número"},
      {"99999999999999999999 * * * *", "campo minuto (0 a 59): \"99999999999999999999\" é um número grande demais"},
      {"*/-1 * * * *", "campo minuto (0 a 59): número negativo (-1) não é aceito"},
      {"0 0 0 * *", "campo dia (1 a 31): 0 fica abaixo de 1"},
      {"0 0 * 0 *", "campo mês (1 a 12): 0 fica abaixo de 1"},
      {"60 * * * *", "campo minuto (0 a 59): 60 passa de 59"},
      {"0 24 * * *", "campo hora (0 a 23): 24 passa de 23"},
      {"0 2-25 * * *", "campo hora (0 a 23): 25 passa de 23"},
      {"0 0 32 * *", "campo dia (1 a 31): 32 passa de 31"},
      {"0 0 * 13 *", "campo mês (1 a 12): 13 passa de 12"},
      {"0 0 * * 7", "campo dia da semana (0 a 6): 7 passa de 6"},
      {"0 0 * * mon-sun", "campo dia da semana (0 a 6): o intervalo \"mon-sun\" começa depois de terminar"},
      {"30-10 * * * *", "campo minuto (0 a 59): o intervalo \"30-10\" começa depois de terminar"},
      {"*/0 * * * *", "campo minuto (0 a 59): o passo de \"*/0\" precisa ser maior que zero"},
      {"0 0,*/0 * * *", "campo hora (0 a 23): o passo de \"*/0\" precisa ser maior que zero"},
  };
  for (const auto& [expr, want] : cases) {
    auto s = Parse(expr);
    ASSERT_FALSE(s.has_value()) << expr;
    EXPECT_EQ(s.error().Text(), want) << expr;
  }
}

TEST(CronParse, Durations) {
  using namespace std::chrono;
  // Parts add up and may carry fractions, so "1.5h" equals "1h30m". Zero needs no unit, and the
  // escaped bytes are the UTF-8 micro sign, accepted like "us".
  std::vector<std::pair<std::string, nanoseconds>> ok = {
      {"0", 0ns},      {"1h30m", 90min}, {"90s", 90s},    {"500ms", 500ms},  {"1.5h", 90min},
      {"2h45m30s", 2h + 45min + 30s},    {"-1s", -1s},    {"+2m", 2min},     {"1us", 1us},
      {"1\xC2\xB5s", 1us},               {".5s", 500ms},  {"3ns", 3ns},
  };
  for (const auto& [text, want] : ok) {
    auto d = ParseDuration(text);
    // gtest evaluates the streamed message only when the assertion fails, so error() is not called
    // on a result that holds a value.
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().Text();
    EXPECT_EQ(*d, want) << text;
  }
  // A number other than zero needs a unit, which "1" and the tail of "1.h2" lack. "1d" fails
  // because days are not a unit, and the last entry is too long for a nanosecond count.
  for (std::string bad : {"", "s", "1", "1d", "h1", "1.h2", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

// Daylight-saving changes: a local time that does not exist runs when the clocks jump, a local time
// that occurs twice runs once.
struct dstCase {
  // The offset written in from matters: around a repeated hour it says which of the two passes the
  // search starts in.
  std::string name, expr, zone, from;
  std::vector<std::string> want;
};

// In spring, the quarter hours from 02:00 to 02:45 do not exist and collapse into one run at
// 03:00. In autumn, the hourly job goes from 01:00-04:00 to 02:00-05:00, two real hours apart,
// because the second 01:00 is passed over. Starting at 01:10-05:00, the 01:30 run already belongs
// to the first pass, so the next one is a day later. "@every" ignores local time and adds elapsed
// time: 01:59-05:00 plus one hour is 03:59-04:00.
TEST(CronDST, NewYorkAndSaoPaulo) {
  std::vector<dstCase> cases = {
      // New York, 9 March 2025: 02:00 EST becomes 03:00 EDT.
      {"NY spring daily in gap", "30 2 * * *", "America/New_York", "2025-03-08T12:00:00-05:00",
       {"2025-03-09T03:00:00-04:00", "2025-03-10T02:30:00-04:00"}},
      {"NY spring hourly", "0 * * * *", "America/New_York", "2025-03-09T00:30:00-05:00",
       {"2025-03-09T01:00:00-05:00", "2025-03-09T03:00:00-04:00", "2025-03-09T04:00:00-04:00"}},
      {"NY spring quarter hours", "*/15 * * * *", "America/New_York", "2025-03-09T01:40:00-05:00",
       {"2025-03-09T01:45:00-05:00", "2025-03-09T03:00:00-04:00", "2025-03-09T03:15:00-04:00"}},
      {"NY spring every hour elapsed", "@every 1h", "America/New_York", "2025-03-09T01:59:00-05:00",
       {"2025-03-09T03:59:00-04:00"}},
      // New York, 2 November 2025: 02:00 EDT becomes 01:00 EST.
      {"NY fall daily in repeated hour", "30 1 * * *", "America/New_York", "2025-11-01T12:00:00-04:00",
       {"2025-11-02T01:30:00-04:00", "2025-11-03T01:30:00-05:00"}},
      {"NY fall hourly", "0 * * * *", "America/New_York", "2025-11-02T00:30:00-04:00",
       {"2025-11-02T01:00:00-04:00", "2025-11-02T02:00:00-05:00", "2025-11-02T03:00:00-05:00"}},
      {"NY fall starting in second pass", "30 1 * * *", "America/New_York", "2025-11-02T01:10:00-05:00",
       {"2025-11-03T01:30:00-05:00"}},
      // São Paulo, 4 November 2018: midnight -03 becomes 01:00 -02.
      {"SP spring midnight", "0 0 * * *", "America/Sao_Paulo", "2018-11-03T12:00:00-03:00",
       {"2018-11-04T01:00:00-02:00", "2018-11-05T00:00:00-02:00"}},
      {"SP spring half past midnight", "30 0 * * *", "America/Sao_Paulo", "2018-11-03T12:00:00-03:00",
       {"2018-11-04T01:00:00-02:00", "2018-11-05T00:30:00-02:00"}},
      {"SP spring hourly", "@hourly", "America/Sao_Paulo", "2018-11-03T23:10:00-03:00",
       {"2018-11-04T01:00:00-02:00", "2018-11-04T02:00:00-02:00"}},
      // São Paulo, 17 February 2019: midnight -02 becomes 23:00 -03 of the 16th.
      {"SP fall repeated 23:30", "30 23 * * *", "America/Sao_Paulo", "2019-02-16T12:00:00-02:00",
       {"2019-02-16T23:30:00-02:00", "2019-02-17T23:30:00-03:00"}},
      {"SP fall midnight", "0 0 * * *", "America/Sao_Paulo", "2019-02-16T12:00:00-02:00",
       {"2019-02-17T00:00:00-03:00", "2019-02-18T00:00:00-03:00"}},
      {"SP fall hourly", "0 * * * *", "America/Sao_Paulo", "2019-02-16T22:30:00-02:00",
       {"2019-02-16T23:00:00-02:00", "2019-02-17T00:00:00-03:00"}},
      // No daylight saving since 2019: November 2019 keeps -03.
      {"SP 2019 no change", "0 0 * * *", "America/Sao_Paulo", "2019-11-02T12:00:00-03:00",
       {"2019-11-03T00:00:00-03:00", "2019-11-04T00:00:00-03:00"}},
  };
  for (const auto& c : cases) {
    auto want = c.want;
    // The same answers when the zone comes from the expression instead of the agent.
    EXPECT_EQ(nextTimes(c.expr, c.from.c_str(), c.zone, static_cast<int>(want.size())), want) << c.name;
    // A prefix is added here, with UTC passed as the caller's zone; were the prefix ignored, the
    // fields would be matched against UTC and the times would differ. Descriptors are left out of
    // this second check.
    if (c.expr[0] != '@') {
      EXPECT_EQ(nextTimes("TZ=" + c.zone + " " + c.expr, c.from.c_str(), "UTC", static_cast<int>(want.size())),
                want)
          << c.name << " (TZ=)";
    }
  }
}

}  // namespace
}  // namespace tarnwell::scheduler
