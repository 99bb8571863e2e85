#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "scheduler/cron.h"

namespace tarnwell::scheduler {
namespace {

using namespace std::chrono_literals;

SysTime t0() { return *ParseRFC3339("2026-03-10T10:00:00Z"); }

// Polls cond for up to limit of real time.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more look after the deadline catches a condition that came true during the last sleep.
  return cond();
}

TEST(CronEngine, RunsDueEntriesOnTheFakeClock) {
  auto clock = std::make_shared<FakeClock>(t0());
  Cron c(cctz::utc_time_zone(), clock);
  std::atomic<int> runs{0};
  ASSERT_TRUE(c.AddFunc("@every 10s", [&] { ++runs; }).has_value());
  c.Start();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
  clock->Advance(10s);
  EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
  clock->Advance(10s);
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
  auto entries = c.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The runs fell at 10 s and 20 s, so the second is the previous one and the next lies one
  // interval later.
  EXPECT_EQ(entries[0].prev, t0() + 20s);
  EXPECT_EQ(entries[0].next, t0() + 30s);
}

TEST(CronEngine, EntriesDueTogetherRunOnThreadsOfTheirOwn) {
  auto clock = std::make_shared<FakeClock>(t0());
  Cron c(cctz::utc_time_zone(), clock);
  // Each run waits for the other to have started: run one after the other, they would never finish.
  std::latch both(2);
  std::atomic<int> done{0};
  std::atomic<bool> timedOut{false};
  auto fn = [&] {
    both.count_down();
    auto end = std::chrono::steady_clock::now() + 3s;
    // Polling with a deadline, not a blocking wait, lets an engine that runs jobs in turn fail the
    // test through timedOut instead of hanging it.
    while (!both.try_wait()) {
      if (std::chrono::steady_clock::now() > end) {
        timedOut = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    ++done;
  };
  ASSERT_TRUE(c.AddFunc("* * * * *", fn).has_value());
  ASSERT_TRUE(c.AddFunc("* * * * *", fn).has_value());
  c.Start();
  // t0 is exactly 10:00:00, so both entries are next due at 10:01:00 and this single step reaches
  // them together.
  clock->Advance(60s);
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }, 5000ms));
  EXPECT_FALSE(timedOut.load());
}

TEST(CronEngine, AddAndRemoveWhileRunning) {
  auto clock = std::make_shared<FakeClock>(t0());
  Cron c(cctz::utc_time_zone(), clock);
  c.Start();
  clock->Advance(3s);
  std::atomic<int> a{0}, b{0};
  auto ida = c.AddFunc("@every 5s", [&] { ++a; });
  ASSERT_TRUE(ida.has_value());
  // An entry added while running counts from the moment it is added.
  EXPECT_EQ(c.Entries()[0].next, t0() + 8s);
  clock->Advance(5s);
  EXPECT_TRUE(eventually([&] { return a.load() == 1; }));
  auto idb = c.AddSchedule(*Parse("@every 1s"), [&] { ++b; });
  c.Remove(*ida);
  EXPECT_EQ(c.Entries().size(), 1u);
  // The first entry, had it stayed, would be due again at t0 + 13s, just where this step ends; its
  // count staying at 1 proves the removal. The 1 s entry passes several due times, and one run or
  // more is accepted.
  clock->Advance(5s);
  EXPECT_TRUE(eventually([&] { return b.load() >= 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a.load(), 1);
  c.Remove(idb);
  EXPECT_TRUE(c.Entries().empty());
}

TEST(CronEngine, StopEndsItsContextWhenRunsReturn) {
  auto clock = std::make_shared<FakeClock>(t0());
  Cron c(cctz::utc_time_zone(), clock);
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> runs{0};
  ASSERT_TRUE(c.AddFunc("@every 1s",
                        [&] {
                          ++runs;
                          started = true;
                          while (!release) std::this_thread::sleep_for(1ms);
                        })
                  .has_value());
  c.Start();
  clock->Advance(1s);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  Context done = c.Stop();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.Done());
  // Stopped: no new run starts however far the clock moves.
  clock->Advance(10s);
  // The job is let go only after the clock has moved, so the due times pass while a run is still
  // open.
  release = true;
  EXPECT_TRUE(eventually([&] { return done.Done(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(CronEngine, StopWithNothingRunningEndsAtOnce) {
  Cron c(cctz::utc_time_zone(), std::make_shared<FakeClock>(t0()));
  c.Start();
  Context done = c.Stop();
  EXPECT_TRUE(eventually([&] { return done.Done(); }, 1000ms));
}

TEST(CronEngine, RealClockEverySecond) {
  Cron c(cctz::utc_time_zone(), SystemClock());
  std::atomic<int> runs{0};
  ASSERT_TRUE(c.AddFunc("@every 1s", [&] { ++runs; }).has_value());
  c.Start();
  EXPECT_TRUE(eventually([&] { return runs.load() >= 1; }, 2500ms));
}

}  // namespace
}  // namespace tarnwell::scheduler
