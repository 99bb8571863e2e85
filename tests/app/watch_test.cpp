// The watch of a destination: a machine whose newest copy there is too old is in alarm once, until a newer
// copy arrives; the others, an unwatched destination and one out of reach raise nothing.
#include "app/watch.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace tarnwell::app {
namespace {

CopyEntry copyOf(const std::string& host, const std::string& job, SysTime at) {
  storage::Manifest m;
  m.host = host;
  m.job_id = job;
  m.job_name = job == "erp" ? "ERP" : job;
  m.customer = "Padaria Sol";
  CopyEntry c{.key = host + "/" + job + ".fbk.gz", .size = 100, .manifest = m};
  c.at = at;
  return c;
}

TEST(DestinationWatch, AMachineThatStoppedIsRaisedOnceAndClearedByANewerCopy) {
  const SysTime t0 = *ParseRFC3339("2027-01-04T12:00:00Z");
  auto clock = std::make_shared<FakeClock>(t0);
  std::vector<CopyEntry> held = {copyOf("srv-a", "erp", t0 - std::chrono::hours(2)),
                                 copyOf("srv-b", "erp", t0 - std::chrono::hours(30)),
                                 copyOf("srv-b", "erp", t0 - std::chrono::hours(54))};
  bool reachable = true;
  std::vector<notify::Event> got;
  DestinationWatch w(clock, [&](const notify::Event& e) { got.push_back(e); },
                     [&](const std::string& dest) -> Result<std::vector<CopyEntry>> {
                       if (!reachable) return Fail(Error("sem rede"));
                       if (dest != "balde") return std::vector<CopyEntry>{copyOf("srv-c", "erp", t0 - std::chrono::hours(999))};
                       return held;
                     });
  config::File cfg;
  cfg.cloud_profiles = {{.id = "balde", .watch_after_hours = 26}, {.id = "sem-vigia"}};

  auto first = w.Check(cfg);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, notify::Kind::alarm);
  EXPECT_EQ(first[0].job_name, "srv-b · ERP");
  EXPECT_EQ(first[0].customer, "Padaria Sol");
  EXPECT_EQ(first[0].alarm_after_hours, 26);
  EXPECT_EQ(*first[0].last_success_at, t0 - std::chrono::hours(30));
  ASSERT_EQ(got.size(), 1u);

  // Once per episode, whatever the time, and a destination out of reach changes nothing.
  clock->Advance(std::chrono::hours(5));
  EXPECT_TRUE(w.Check(cfg).empty());
  reachable = false;
  EXPECT_TRUE(w.Check(cfg).empty());
  reachable = true;

  // srv-a now late too; srv-b back with a new copy.
  clock->Advance(std::chrono::hours(20));
  held.push_back(copyOf("srv-b", "erp", clock->Now() - std::chrono::minutes(10)));
  auto next = w.Check(cfg);
  ASSERT_EQ(next.size(), 2u);
  std::map<std::string, notify::Kind> kinds;
  for (const auto& e : next) kinds[e.job_name] = e.kind;
  EXPECT_EQ(kinds["srv-a · ERP"], notify::Kind::alarm);
  EXPECT_EQ(kinds["srv-b · ERP"], notify::Kind::alarm_cleared);
  EXPECT_EQ(got.size(), 3u);
}

// The weekly recovery proof: the newest copy of each machine and job, once a week (across restarts), ZIP
// copies left out, a taken slot waiting for the next look, each outcome raised.
TEST(DestinationWatch, TheWeeklyProofRestoresEachMachinesNewestCopy) {
  testenv::TempDir dir;
  const std::string state = dir.str() + "/watch.json";
  const SysTime t0 = *ParseRFC3339("2027-01-04T12:00:00Z");
  auto clock = std::make_shared<FakeClock>(t0);
  auto zip = copyOf("srv-z", "erp", t0 - std::chrono::hours(3));
  zip.manifest->archive = "zip";
  std::vector<CopyEntry> held = {copyOf("srv-a", "erp", t0 - std::chrono::hours(2)),
                                 copyOf("srv-a", "erp", t0 - std::chrono::hours(26)),
                                 copyOf("srv-b", "erp", t0 - std::chrono::hours(5)), zip};
  held[2].key = "srv-b/erp-bad.fbk.gz";
  std::vector<std::string> proved;
  bool busy = true;
  std::vector<notify::Event> got;
  auto make = [&] {
    return std::make_unique<DestinationWatch>(
        clock, [&](const notify::Event& e) { got.push_back(e); },
        [&](const std::string&) -> Result<std::vector<CopyEntry>> { return held; },
        [&](const std::string& dest, const std::string& key) -> Status {
          if (busy) return Fail(Error("já existe um backup em andamento").With(kind::Busy{}));
          proved.push_back(dest + ":" + key);
          if (key.find("bad") != std::string::npos) return Fail(Error("cópia com defeito: CLIENTES 10 ≠ 9"));
          return Ok();
        },
        state);
  };
  config::File cfg;
  cfg.cloud_profiles = {{.id = "balde", .recovery_proof = "weekly"}, {.id = "sem-prova"}};

  auto w = make();
  EXPECT_TRUE(w->Check(cfg).empty());  // the slot taken: nothing proved, nothing counted
  busy = false;
  auto round = w->Check(cfg);
  EXPECT_EQ(proved, (std::vector<std::string>{"balde:srv-a/erp.fbk.gz", "balde:srv-b/erp-bad.fbk.gz"}));
  ASSERT_EQ(round.size(), 2u);
  EXPECT_EQ(round[0].job_name, "prova de recuperação · srv-a · ERP");
  EXPECT_EQ(round[0].status, "success");
  EXPECT_EQ(round[1].status, "failure");
  EXPECT_EQ(round[1].error, "cópia com defeito: CLIENTES 10 ≠ 9");
  EXPECT_EQ(got.size(), 2u);

  // Not again within the week, even after a restart; again once it has passed.
  clock->Advance(std::chrono::hours(24 * 6));
  w = make();
  EXPECT_TRUE(w->Check(cfg).empty());
  EXPECT_EQ(proved.size(), 2u);
  clock->Advance(std::chrono::hours(24));
  EXPECT_EQ(w->Check(cfg).size(), 2u);
  EXPECT_EQ(proved.size(), 4u);
}

}  // namespace
}  // namespace tarnwell::app
