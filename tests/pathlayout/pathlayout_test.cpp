#include <gtest/gtest.h>

#include <chrono>

#include "pathlayout/pathlayout.h"

using namespace tarnwell;
using namespace tarnwell::pathlayout;
using namespace std::chrono;

TEST(Sanitize, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ACME Ltda.", "ACME_Ltda."},
      {"C:\\SYS\\BASE\\EMPRESA.FDB", "C_SYS_BASE_EMPRESA.FDB"},
      {"  ", "unknown"},
      {"", "unknown"},
      {"São Paulo", "S_o_Paulo"},
      {"a//b..c", "a_b..c"},
      {"{prefix}", "_prefix_"},
      {"ok-1_2.fbk", "ok-1_2.fbk"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(Render, Table) {
  SysTime t = sys_days{2026y / 12 / 31} + 23h + 59min + 59s;
  auto utc = cctz::utc_time_zone();
  struct Case {
    std::string tmpl;
    PathVars vars;
    std::string want;
  } cases[] = {
      {"", {.prefix = "", .customer = "acme", .database = "demo", .job_name = "daily"}, "acme/demo/2026/12/31/daily_235959.fbk"},
      {"", {.prefix = "/backups/", .customer = "  ", .database = "/db/x.fdb", .job_name = "Job 1"},
       "backups/unknown/_db_x.fdb/2026/12/31/Job_1_235959.fbk"},
      {"{prefix}//{customer}", {.customer = "c"}, "c"},
      {"a///b", {}, "a//b"},
      {"fixed/name.fbk", {}, "fixed/name.fbk"},
      {"{hostname}/{HH}{mmss}/{timestamp}", {.hostname = "srv"}, "srv/235959/20261231_235959"},
  };
  for (auto& c : cases) {
    c.vars.time = t;
    c.vars.zone = utc;
    auto got = Render(c.tmpl, c.vars);
    ASSERT_TRUE(got) << c.tmpl;
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
  for (std::string bad : {"{MM}/x", "{yyyy}/{unknown}", "{prefix"}) {
    auto got = Render(bad, {.time = t, .zone = utc});
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("unresolved placeholders in path: ")) << got.error().Text();
  }
  EXPECT_EQ(Render("{MM}/{yyyy}", {.time = t, .zone = utc}).error().Text(),
            "unresolved placeholders in path: {MM}/2026");
}

TEST(Render, ZoneAndDefaults) {
  SysTime t = sys_days{2026y / 6 / 1} + 2h + 30min;
  auto sp = cctz::time_zone{};
  ASSERT_TRUE(cctz::load_time_zone("America/Sao_Paulo", &sp));
  EXPECT_EQ(*Render("{yyyy}{mm}{dd}_{HHmmss}", {.time = t, .zone = sp}), "20260531_233000");
  // An empty host name means this computer's, sanitized; the zero time means now.
  auto now = Render("{hostname}/{yyyy}", {});
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->starts_with("/"));
  EXPECT_NE(now->find('/'), std::string::npos);
}

TEST(Preview, SampleValues) {
  EXPECT_EQ(*Preview(""), "firebird/acme/demo/2026/06/01/daily_023000.fbk");
  EXPECT_EQ(*Preview("{hostname}/{timestamp}.fbk"), "server01/20260601_023000.fbk");
  EXPECT_FALSE(Preview("{bad}"));
}
