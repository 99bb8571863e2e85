// Retention as a pure function of the copies and their times: which copies each rule keeps, on the job's
// calendar (its zone's days, ISO weeks, months and years).
#include "storage/retention.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/timefmt.h"
#include "storage/manifest.h"

using namespace tarnwell;
using namespace tarnwell::storage;

namespace {

const pathlayout::Series& series() {
  static const auto s = *pathlayout::RenderSeries("b/{job_name}_{timestamp}.fbk", {.job_name = "j"});
  return s;
}

// A copy of the series stored at `at` (RFC 3339 with any offset; "" for a copy without a time); its
// name carries the UTC stamp, so the names say nothing of the local day.
ObjectInfo copyAt(const std::string& at, int n) {
  if (at.empty()) return {"b/j_20990101_00000" + std::to_string(n) + ".fbk", 1, ""};
  SysTime t = *ParseRFC3339(at);
  return {"b/j_" + FormatStamp(t, cctz::utc_time_zone()) + ".fbk", 1, FormatRFC3339(t)};
}

cctz::time_zone zone(const std::string& name) {
  auto z = LoadZone(name);
  EXPECT_TRUE(z) << name;
  return z.value_or(cctz::utc_time_zone());
}

struct Copy {
  std::string at;    // when it was stored, as the destination lists it
  std::string kept;  // the rules that keep it ("daily weekly"), or "" when it goes
};

std::string names(unsigned bits) {
  std::string out;
  for (const auto& n : KeptByNames(bits)) out += (out.empty() ? "" : " ") + n;
  return out;
}

}  // namespace

TEST(RetentionByAge, EachRuleKeepsTheNewestCopyOfItsLastBucketsThatHaveOne) {
  struct Case {
    const char* name;
    const char* zone;
    RetentionPolicy policy;
    std::vector<Copy> copies;  // newest first, as Judge answers
    int justSaved = -1;        // index of the copy this run saved
  } cases[] = {
      {"no rule: every copy stays",
       "UTC",
       {},
       {{"2026-03-10T12:00:00Z", "no_rule"}, {"2026-03-09T12:00:00Z", "no_rule"}}},
      {"the count alone: the newest two",
       "UTC",
       {.newest = 2},
       {{"2026-03-10T12:00:00Z", "newest"},
        {"2026-03-09T12:00:00Z", "newest"},
        {"2026-03-08T12:00:00Z", ""}}},
      {"several a day: the day's newest stands for it",
       "UTC",
       {.daily = 3},
       {{"2026-03-10T20:00:00Z", "daily"},
        {"2026-03-10T12:00:00Z", ""},
        {"2026-03-10T08:00:00Z", ""},
        {"2026-03-09T23:59:59Z", "daily"},
        {"2026-03-09T00:00:00Z", ""},
        {"2026-03-08T12:00:00Z", "daily"},
        {"2026-03-07T12:00:00Z", ""}}},
      {"gaps: days without a copy do not count",
       "UTC",
       {.daily = 3},
       {{"2026-01-10T02:00:00Z", "daily"},
        {"2026-01-05T02:00:00Z", "daily"},
        {"2026-01-01T02:00:00Z", "daily"},
        {"2025-12-20T02:00:00Z", ""}}},
      // 2020-12-28 to 2021-01-03 is ISO week 53 of 2020; 2021-01-04 begins week 1.
      {"an ISO week across New Year is one week, Monday to Sunday",
       "UTC",
       {.weekly = 3},
       {{"2021-01-04T12:00:00Z", "weekly"},
        {"2021-01-03T12:00:00Z", "weekly"},
        {"2021-01-01T12:00:00Z", ""},
        {"2020-12-28T12:00:00Z", ""},
        {"2020-12-27T12:00:00Z", "weekly"},
        {"2020-12-21T12:00:00Z", ""}}},
      // 23:59 of the leap day in São Paulo is already March in UTC.
      {"month edges on the job's calendar",
       "America/Sao_Paulo",
       {.monthly = 3},
       {{"2024-03-01T01:00:00-03:00", "monthly"},
        {"2024-02-29T23:59:00-03:00", "monthly"},
        {"2024-02-01T00:30:00-03:00", ""},
        {"2024-01-31T23:00:00-03:00", "monthly"},
        {"2023-12-31T23:59:59-03:00", ""}}},
      // 00:30 of New Year's Day in Berlin is still the old year in UTC.
      {"year edges on the job's calendar",
       "Europe/Berlin",
       {.yearly = 2},
       {{"2025-01-01T00:30:00+01:00", "yearly"},
        {"2024-12-31T23:00:00+01:00", "yearly"},
        {"2024-06-01T12:00:00+02:00", ""},
        {"2023-12-31T23:59:00+01:00", ""}}},
      // 2018-11-04: midnight skipped; in summer time the day begins at 02:00 UTC, not 03:00.
      {"São Paulo's last summer time begins",
       "America/Sao_Paulo",
       {.daily = 5},
       {{"2018-12-01T00:30:00-02:00", "daily"},
        {"2018-11-30T22:00:00-02:00", "daily"},
        {"2018-11-29T22:00:00-02:00", "daily"},
        {"2018-11-04T01:30:00-02:00", "daily"},
        {"2018-11-03T23:30:00-03:00", "daily"},
        {"2018-11-02T12:00:00-03:00", ""}}},
      // 2019-02-16: 23:00 to 23:59 happen twice; both are still the 16th.
      {"São Paulo's last summer time ends",
       "America/Sao_Paulo",
       {.daily = 2},
       {{"2019-02-17T00:30:00-03:00", "daily"},
        {"2019-02-16T23:30:00-03:00", "daily"},
        {"2019-02-16T23:30:00-02:00", ""},
        {"2019-02-15T23:30:00-02:00", ""}}},
      {"Berlin's 23-hour day",
       "Europe/Berlin",
       {.daily = 2},
       {{"2019-03-31T23:30:00+02:00", "daily"},
        {"2019-03-31T00:30:00+01:00", ""},
        {"2019-03-30T23:30:00+01:00", "daily"},
        {"2019-03-30T12:00:00+01:00", ""}}},
      {"Berlin's 25-hour day",
       "Europe/Berlin",
       {.daily = 2},
       {{"2019-10-27T23:30:00+01:00", "daily"},
        {"2019-10-27T00:30:00+02:00", ""},
        {"2019-10-26T23:30:00+02:00", "daily"},
        {"2019-10-25T12:00:00+02:00", ""}}},
      {"every rule at once: a copy any rule keeps stays",
       "UTC",
       {.newest = 2, .daily = 2, .weekly = 2, .monthly = 2, .yearly = 2},
       {{"2026-03-10T20:00:00Z", "newest daily weekly monthly yearly"},
        {"2026-03-10T08:00:00Z", "newest"},
        {"2026-03-09T12:00:00Z", "daily"},
        {"2026-03-08T12:00:00Z", "weekly"},
        {"2026-03-01T12:00:00Z", ""},
        {"2026-02-28T12:00:00Z", "monthly"},
        {"2026-02-15T12:00:00Z", ""},
        {"2025-06-30T12:00:00Z", "yearly"},
        {"2025-01-31T12:00:00Z", ""}}},
      {"the copy just saved stays and counts as the newest, whatever the listing dates it",
       "UTC",
       {.newest = 1, .daily = 1},
       {{"2026-03-01T12:00:00Z", "newest daily just_saved"},
        {"2026-03-10T12:00:00Z", ""},
        {"2026-03-09T12:00:00Z", ""}},
       0},
      {"a copy without a time is the oldest and belongs to no day",
       "UTC",
       {.daily = 5},
       {{"", "just_saved"}, {"2026-03-10T12:00:00Z", "daily"}, {"", ""}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ObjectInfo> listed;
    std::vector<std::string> want;
    for (size_t i = 0; i < c.copies.size(); ++i) {
      listed.push_back(copyAt(c.copies[i].at, int(i)));
      want.push_back(listed.back().key + ": " + c.copies[i].kept);
    }
    const std::string justSaved = c.justSaved >= 0 ? listed[size_t(c.justSaved)].key : "";
    // Order in the listing means nothing; neither do the manifests, another job's copies or other files.
    std::vector<ObjectInfo> shuffled(listed.rbegin(), listed.rend());
    shuffled.insert(shuffled.begin() + 1, {ManifestKey(listed.back().key), 1, "2099-01-01T00:00:00Z"});
    shuffled.push_back({"b/k_20260310_120000.fbk", 1, "2026-03-10T12:00:00Z"});
    shuffled.push_back({"b/LEIA-ME.txt", 1, "2000-01-01T00:00:00Z"});

    std::vector<std::string> got;
    for (const auto& j : Judge(shuffled, series(), c.policy, zone(c.zone), justSaved)) {
      got.push_back(j.object.key + ": " + names(j.kept_by));
    }
    EXPECT_EQ(got, want);

    std::vector<std::string> gone, wantGone;
    for (const auto& o : Expired(shuffled, series(), c.policy, zone(c.zone), justSaved))
      gone.push_back(o.key);
    for (size_t i = 0; i < c.copies.size(); ++i) {
      if (c.copies[i].kept.empty()) wantGone.push_back(listed[i].key);
    }
    EXPECT_EQ(gone, wantGone);
  }
}

TEST(RetentionByAge, TheRulesAsTheLogAndThePagesSayThem) {
  struct Case {
    RetentionPolicy policy;
    const char* text;
  } cases[] = {
      {{}, "todos (nenhuma regra)"},
      {{.newest = 5}, "5 mais novos"},
      {{.daily = 7, .weekly = 4, .monthly = 12, .yearly = 3}, "7 diários, 4 semanais, 12 mensais, 3 anuais"},
      {{.newest = 1, .daily = 1, .weekly = 1, .monthly = 1, .yearly = 1},
       "1 mais novo, 1 diário, 1 semanal, 1 mensal, 1 anual"},
      {{.newest = -3, .daily = 0, .yearly = 2}, "2 anuais"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribePolicy(c.policy), c.text);
  EXPECT_EQ(DescribeKept(kKeptNewest | kKeptMonthly), "mais novo, mensal");

  // The job's fields, a negative one (a hand-edited file the rules refuse) read as off.
  config::BackupJob job{.retention_count = 3,
                        .retention = {.daily = 7, .weekly = -1, .monthly = 0, .yearly = 2}};
  RetentionPolicy p = PolicyOf(job);
  EXPECT_EQ(DescribePolicy(p), "3 mais novos, 7 diários, 2 anuais");
  EXPECT_FALSE(PolicyOf(config::BackupJob{}).Any());
}

// An incremental series: whatever a kept copy builds on stays, down to its level 0, and the rest of the
// rules still let go what nothing kept needs.
TEST(RetentionChains, AKeptCopyKeepsItsChainWhole) {
  auto levels = series().Map([](const std::string& k) {
    return k.substr(0, k.size() - 4) + ".n" + std::string(1, pathlayout::kLevelMark) + ".nbk.gz";
  });
  auto copy = [](int hour, int level) {
    std::string at = fmt::format("2027-01-0{}T{:02}:00:00Z", 1 + hour / 24, hour % 24);
    return ObjectInfo{fmt::format("b/j_2027010{}_{:02}0000.n{}.nbk.gz", 1 + hour / 24, hour % 24, level), 1, at};
  };
  // 0 ← 1a ← 2a, 2b;  0 ← 1b ← 2c
  const ObjectInfo l0 = copy(1, 0), l1a = copy(2, 1), l2a = copy(3, 2), l2b = copy(4, 2), l1b = copy(5, 1),
                   l2c = copy(6, 2);
  const BuildsOn chains = {{l1a.key, l0.key}, {l2a.key, l1a.key}, {l2b.key, l1a.key},
                           {l1b.key, l0.key}, {l2c.key, l1b.key}};
  struct Case {
    const char* what;
    RetentionPolicy policy;
    std::vector<std::string> kept;
  } cases[] = {
      {"the newest alone keeps its level 1 and level 0", {.newest = 1}, {l2c.key, l1b.key, l0.key}},
      {"the newest three keep the older chain's level 1 for 2b",
       {.newest = 3},
       {l2c.key, l1b.key, l2b.key, l1a.key, l0.key}},
      {"one a day: the newest of the day", {.daily = 1}, {l2c.key, l1b.key, l0.key}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const auto& j : Judge({l0, l1a, l2a, l2b, l1b, l2c}, levels, c.policy, cctz::utc_time_zone(), "", &chains)) {
      if (j.Keeps()) kept.push_back(j.object.key);
    }
    EXPECT_EQ(kept, c.kept) << c.what;
  }
  auto judged = Judge({l0, l1b, l2c}, levels, {.newest = 1}, cctz::utc_time_zone(), "", &chains);
  EXPECT_EQ(names(judged.back().kept_by), "built_on");
  EXPECT_EQ(DescribeKept(judged.back().kept_by), "base de uma cópia guardada");

  struct Named {
    const char* key;
    int level;
  } named[] = {{"a/x_20270101_010000.n0.nbk", 0}, {"a/x.N2.NBK.GZ", 2}, {"a/x.n9.nbk.zip", 9},
               {"a/x.fbk.gz", -1},                 {"a/x.n12.nbk", -1}, {"a/n1.nbk", -1}};
  for (const auto& n : named) EXPECT_EQ(LevelInKey(n.key), n.level) << n.key;
}
