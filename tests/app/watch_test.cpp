// The watch of a destination: a machine whose newest copy there is too old is in alarm once, until a newer
// copy arrives; the others, an unwatched destination and one out of reach raise nothing.
#include "app/watch.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwell::app
