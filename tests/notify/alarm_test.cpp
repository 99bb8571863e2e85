// The alarm for backups that stopped, on a fake clock over a real history file.
#include "notify/alarm.h"

#include <gtest/gtest.h>

#include "history/sqlite_store.h"
#include "platform/file.h"
#include "support/testenv.h"

namespace tarnwell::notify {
namespace {

using namespace std::chrono_literals;

SysTime t0() {
  return *ParseRFC3339("2026-12-10T02:00:00Z");
}

TEST(Alarm, OverdueRule) {
  struct Case {
    int64_t hours;
    std::optional<std::chrono::hours> successAgo;  // none: never
    std::chrono::hours watchedFor;
    bool want;
  };
  std::vector<Case> cases = {
      {0, std::nullopt, 1000h, false},  // off
      {26, 25h, 100h, false},
      {26, 26h, 100h, true},
      {26, 27h, 1h, true},             // an old success counts even when the watch is young
      {26, std::nullopt, 25h, false},  // never succeeded: counted from when the watch began
      {26, std::nullopt, 26h, true},
      {-5, 100h, 100h, false},
  };
  SysTime now = t0() + 1000h;
  for (const auto& c : cases) {
    std::optional<SysTime> last;
    if (c.successAgo) last = now - *c.successAgo;
    EXPECT_EQ(Overdue(c.hours, last, now - c.watchedFor, now), c.want)
        << c.hours << " h, success " << (c.successAgo ? c.successAgo->count() : -1) << " h ago";
  }
}

// With a schedule the hours count from the run it expected: weekdays at 01:30 with 26 h rest on the
// weekend and ring on Monday at 03:30; a daily job rings 26 h after its last success, as before.
TEST(Alarm, OverdueRuleFollowsTheSchedule) {
  auto weekdays = scheduler::Parse("30 1 * * 1-5");
  auto daily = scheduler::Parse("30 1 * * *");
  ASSERT_TRUE(weekdays && daily);
  auto utc = cctz::utc_time_zone();
  auto at = [](const char* t) { return *ParseRFC3339(t); };
  SysTime friday = at("2027-01-08T01:35:00Z");  // a Friday's success
  struct Case {
    const scheduler::Schedule* sched;
    SysTime last;
    const char* now;
    bool want;
  } cases[] = {
      {weekdays->get(), friday, "2027-01-09T03:35:00Z", false},  // Saturday: no run was expected
      {weekdays->get(), friday, "2027-01-10T20:00:00Z", false},  // Sunday
      {weekdays->get(), friday, "2027-01-11T03:29:00Z", false},  // Monday's run still has its grace
      {weekdays->get(), friday, "2027-01-11T03:30:00Z", true},
      {daily->get(), at("2027-01-05T01:35:00Z"), "2027-01-06T03:34:00Z", false},
      {daily->get(), at("2027-01-05T01:35:00Z"), "2027-01-06T03:35:00Z", true},
      {nullptr, friday, "2027-01-09T03:35:00Z", true},  // a job run by hand: the plain hours
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Overdue(26, c.last, c.last, at(c.now), c.sched, utc), c.want) << c.now;
  }
}

class AlarmWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = history::OpenSQLite(tmp.str());
    ASSERT_TRUE(s) << s.error().Text();
    store = std::shared_ptr<history::Store>(std::move(*s));
    config::BackupJob j;
    j.id = "erp";
    j.name = "ERP";
    j.enabled = true;
    j.alarm_after_hours = 26;
    cfg.backup_jobs.push_back(j);
    config::BackupJob quiet = j;
    quiet.id = "quiet";
    quiet.alarm_after_hours = 0;
    cfg.backup_jobs.push_back(quiet);
  }
  void TearDown() override {
    if (store) (void)store->Close();
  }
  void addRun(const std::string& id, const std::string& job, const std::string& status, SysTime end) {
    history::RunRecord r;
    r.id = id;
    r.job_id = job;
    r.status = history::ParseRunStatus(status).value();
    r.started_at = end - 5min;
    r.finished_at = end;
    ASSERT_TRUE(store->InsertRun(Context::Background(), r));
  }

  testenv::TempDir tmp;
  std::shared_ptr<history::Store> store;
  config::File cfg;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(t0());
  std::vector<Event> raised;
};

TEST_F(AlarmWatch, RaisedOncePerEpisodeAndClearedBySuccess) {
  AlarmWatcher w(store, clock, [&](const Event& e) { raised.push_back(e); });
  addRun("r1", "erp", "success", t0());
  addRun("q1", "quiet", "failed", t0());

  clock->Set(t0() + 25h);
  EXPECT_TRUE(w.Check(cfg).empty());
  addRun("r2", "erp", "failed", t0() + 25h);  // failures do not count as backups

  clock->Set(t0() + 26h + 1min);
  auto ev = w.Check(cfg);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::alarm);
  EXPECT_EQ(ev[0].job_id, "erp");
  EXPECT_EQ(ev[0].alarm_after_hours, 26);
  ASSERT_TRUE(ev[0].last_success_at);
  EXPECT_EQ(*ev[0].last_success_at, t0());
  ASSERT_EQ(w.InAlarm().size(), 1u);
  EXPECT_EQ(w.InAlarm()[0].since, t0() + 26h + 1min);

  // Still overdue hours later: no second message.
  clock->Set(t0() + 40h);
  EXPECT_TRUE(w.Check(cfg).empty());
  EXPECT_EQ(raised.size(), 1u);

  addRun("r3", "erp", "success", t0() + 41h);
  clock->Set(t0() + 41h + 1min);
  ev = w.Check(cfg);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::alarm_cleared);
  EXPECT_TRUE(w.InAlarm().empty());
  EXPECT_TRUE(w.Check(cfg).empty());

  // A new episode is a new alarm.
  clock->Set(t0() + 41h + 27h);
  ev = w.Check(cfg);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::alarm);
  EXPECT_EQ(raised.size(), 3u);
}

TEST_F(AlarmWatch, JobWithoutSuccessCountsFromTheWatchAndLeavesWhenTurnedOff) {
  AlarmWatcher w(store, clock, nullptr);
  EXPECT_TRUE(w.Check(cfg).empty());  // the watch begins now
  clock->Advance(25h);
  EXPECT_TRUE(w.Check(cfg).empty());
  clock->Advance(1h);
  auto ev = w.Check(cfg);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0].last_success_at);
  cfg.backup_jobs[0].alarm_after_hours = 0;
  EXPECT_TRUE(w.Check(cfg).empty());
  EXPECT_TRUE(w.InAlarm().empty());
}

TEST_F(AlarmWatch, AnEpisodeOutlivesARestartWhenKeptInAFile) {
  std::string state = tmp.str() + "/alarms.json";
  addRun("r1", "erp", "success", t0());
  clock->Set(t0() + 30h);
  {
    AlarmWatcher first(
        store, clock, [&](const Event& e) { raised.push_back(e); }, state);
    ASSERT_EQ(first.Check(cfg).size(), 1u);
  }
  // The program starts again: the same episode is not announced twice.
  clock->Set(t0() + 31h);
  AlarmWatcher second(
      store, clock, [&](const Event& e) { raised.push_back(e); }, state);
  ASSERT_EQ(second.InAlarm().size(), 1u);
  EXPECT_EQ(second.InAlarm()[0].since, t0() + 30h);
  ASSERT_TRUE(second.InAlarm()[0].last_success_at);
  EXPECT_TRUE(second.Check(cfg).empty());
  addRun("r2", "erp", "success", t0() + 31h);
  auto ev = second.Check(cfg);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::alarm_cleared);
  EXPECT_EQ(raised.size(), 2u);

  // A never-successful job keeps counting from when the watch first saw it.
  cfg.backup_jobs[1].alarm_after_hours = 10;
  clock->Set(t0() + 40h);
  EXPECT_TRUE(second.Check(cfg).empty());
  AlarmWatcher third(store, clock, nullptr, state);
  clock->Set(t0() + 50h);
  ev = third.Check(cfg);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].job_id, "quiet");

  // A file that is not ours starts afresh.
  ASSERT_TRUE(platform::WriteFileAtomic(state, "not json", 0600));
  AlarmWatcher fresh(store, clock, nullptr, state);
  EXPECT_TRUE(fresh.InAlarm().empty());
}

TEST_F(AlarmWatch, BackgroundLoopChecksAtStartAndWhenPoked) {
  addRun("r1", "erp", "success", t0());
  clock->Set(t0() + 30h);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Kind> kinds;
  AlarmWatcher w(store, clock, [&](const Event& e) {
    std::lock_guard lock(mu);
    kinds.push_back(e.kind);
    cv.notify_all();
  });
  auto file = std::make_shared<config::File>(cfg);
  w.Start([&] { return file; }, std::chrono::hours(1));
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return kinds.size() >= n; });
  };
  ASSERT_TRUE(waitFor(1));
  addRun("r2", "erp", "success", t0() + 30h);
  w.Poke();
  ASSERT_TRUE(waitFor(2));
  w.Stop();
  std::vector<Kind> want = {Kind::alarm, Kind::alarm_cleared};
  EXPECT_EQ(kinds, want);
}

}  // namespace
}  // namespace tarnwell::notify
