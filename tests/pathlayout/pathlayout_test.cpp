/*
 * Checks how backup path templates become storage keys and how such keys are recognised again.
 * Sanitize cleans a single value, Render fills a template for one instant and time zone, and
 * Preview does so with fixed sample values. RenderSeries turns the same template and values into a
 * matcher for the keys of any instant, and one test ties the two together by matching Render's
 * output against the series. The tests share no state and touch no files.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "pathlayout/pathlayout.h"

using namespace tarnwell;
using namespace tarnwell::pathlayout;
using namespace std::chrono;

// A run of refused characters becomes a single underscore: the colon and backslash of "C:\SYS"
// give "C_SYS", and the two UTF-8 bytes of "ã" give one underscore. Letters, digits, dots, hyphens
// and underscores stay, and a blank value becomes "unknown" so that its path level is not lost.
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

// Values are sanitized before they go into the path, except that the prefix loses its outer
// slashes: "/backups/" gives "backups", while the database "/db/x.fdb" becomes the single level
// "_db_x.fdb". A leading slash left by a missing prefix is dropped, and the "a///b" row pins that
// three slashes come out as two.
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
    // Time and zone are the same for each row, so they are filled in here and the table leaves
    // them out.
    c.vars.time = t;
    c.vars.zone = utc;
    auto got = Render(c.tmpl, c.vars);
    ASSERT_TRUE(got) << c.tmpl;
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
  // Names are case-sensitive ({mm} exists, {MM} does not), and a brace that is never closed counts
  // as unresolved too.
  for (std::string bad : {"{MM}/x", "{yyyy}/{unknown}", "{prefix"}) {
    auto got = Render(bad, {.time = t, .zone = utc});
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("unresolved placeholders in path: ")) << got.error().Text();
  }
  // The message shows the path as far as it was filled in: {yyyy} is already 2026 and only the
  // unknown name keeps its braces.
  EXPECT_EQ(Render("{MM}/{yyyy}", {.time = t, .zone = utc}).error().Text(),
            "unresolved placeholders in path: {MM}/2026");
}

TEST(Render, ZoneAndDefaults) {
  // 02:30 UTC on 1 June is 23:30 on 31 May in São Paulo, three hours behind, so a zone that was
  // ignored would show in day, month and hour.
  SysTime t = sys_days{2026y / 6 / 1} + 2h + 30min;
  auto sp = cctz::time_zone{};
  ASSERT_TRUE(cctz::load_time_zone("America/Sao_Paulo", &sp));
  EXPECT_EQ(*Render("{yyyy}{mm}{dd}_{HHmmss}", {.time = t, .zone = sp}), "20260531_233000");
  // An empty host name means this computer's, sanitized; the zero time means now.
  auto now = Render("{hostname}/{yyyy}", {});
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->starts_with("/"));
  // The host name and the current year depend on the computer, so only the shape of the result is
  // checked.
  EXPECT_NE(now->find('/'), std::string::npos);
}

TEST(Preview, SampleValues) {
  // Preview uses a fixed instant, 2026-06-01 02:30:00, and fixed names, so its results can be
  // compared exactly.
  EXPECT_EQ(*Preview(""), "firebird/acme/demo/2026/06/01/daily_023000.fbk");
  EXPECT_EQ(*Preview("{hostname}/{timestamp}.fbk"), "server01/20260601_023000.fbk");
  EXPECT_FALSE(Preview("{bad}"));
}

// Folder is the fixed text up to the last slash before the first time field, or up to the last
// slash when there is none; Timed tells whether the template has a time field. A key must match
// from start to end, with each time field at its full number of digits.
TEST(RenderSeries, FolderAndMembers) {
  PathVars vars{.prefix = "/bk/", .customer = "acme", .database = "/db/x.fdb", .job_name = "daily",
                .hostname = "srv"};
  struct Case {
    std::string tmpl;
    std::string folder;
    bool timed;
    std::vector<std::string> members, others;
  } cases[] = {
      {"",
       "bk/acme/_db_x.fdb/",
       true,
       {"bk/acme/_db_x.fdb/2026/06/01/daily_023000.fbk", "bk/acme/_db_x.fdb/1999/12/31/daily_235959.fbk"},
       {"bk/acme/_db_x.fdb/2026/06/01/weekly_023000.fbk",     // another job
        "bk/acme/_db_x.fdb/2026/06/01/daily_023000.fbk.gz",   // another extension
        "bk/acme/_db_x.fdb/2026/6/01/daily_023000.fbk",       // a field one digit short
        "bk/acme/_db_x.fdb/2026/06/01/sub/daily_023000.fbk",  // deeper
        "bk/acme/_db_x.fdb/2026/06/01/daily_023000.fbk.partial", "bk/acme/_db_x.fdb/README.txt",
        "x/bk/acme/_db_x.fdb/2026/06/01/daily_023000.fbk"}},
      {"{prefix}/{job_name}_{timestamp}.fbk",
       "bk/",
       true,
       {"bk/daily_20260601_023000.fbk"},
       {"bk/daily2_20260601_023000.fbk", "bk/daily_20260601023000.fbk", "bk/notes.txt", "bk/daily_.fbk"}},
      // Regular-expression characters in the values are plain text.
      {"{hostname}.{customer}/a+b_{HH}{mmss}", "srv.acme/", true, {"srv.acme/a+b_023000"},
       {"srvXacme/a+b_023000", "srv.acme/aab_023000"}},
      {"{prefix}/{job_name}.fbk", "bk/", false, {"bk/daily.fbk"}, {"bk/daily.fbk.gz"}},
      {"{yyyy}-{job_name}.fbk", "", true, {"2026-daily.fbk"}, {"bk/2026-daily.fbk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto s = RenderSeries(c.tmpl, vars);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Folder(), c.folder);
    EXPECT_EQ(s->Timed(), c.timed);
    for (const auto& k : c.members) EXPECT_TRUE(s->Matches(k)) << k;
    for (const auto& k : c.others) EXPECT_FALSE(s->Matches(k)) << k;
  }
  // Whatever Render gives at any time belongs to the series of the same template and values.
  for (SysTime t : {SysTime(sys_days{2026y / 12 / 31} + 23h + 59min + 59s), SysTime(sys_days{2001y / 1 / 2})}) {
    // PathVars is filled by position here, so this list has to follow the order of its fields.
    auto key = Render("", {vars.prefix, vars.customer, vars.database, vars.job_name, vars.hostname, t,
                           cctz::utc_time_zone()});
    EXPECT_TRUE(RenderSeries("", vars)->Matches(*key)) << *key;
  }
  EXPECT_FALSE(RenderSeries("{bad}/{yyyy}", vars));
  // A control character in the template is refused even though its placeholder is a known one.
  EXPECT_FALSE(RenderSeries(std::string("a\x01/{yyyy}"), vars));
}

TEST(RenderSeries, MapFollowsTheKeysThroughTheirChanges) {
  auto s = RenderSeries("{job_name}/{timestamp}.fbk", {.job_name = "j"});
  ASSERT_TRUE(s);
  // The function stands for what happens to a key on its way to storage. The mapped series expects
  // the added prefix and ending, its folder moves along, and the plain key no longer belongs to
  // it.
  auto gz = s->Map([](const std::string& k) { return "pfx/" + k + ".gz"; });
  EXPECT_EQ(gz.Folder(), "pfx/j/");
  EXPECT_TRUE(gz.Matches("pfx/j/20260601_023000.fbk.gz"));
  EXPECT_FALSE(gz.Matches("j/20260601_023000.fbk"));
}
