/*
 * Checks the backup scheduler at three levels: the agent that turns a configuration into timed
 * runs, the window functions that decide whether a run may start, and the retry loop around one
 * backup. Agent tests build a configuration with the helpers below, call Reload to schedule it,
 * then Start, advance a fake clock and wait for effects that appear on other threads. Results are
 * read from the run callback, the skipped list and captured log lines. Window and retry functions
 * are called directly; two retry tests use the system clock to show that waits really elapse or
 * are cut short.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/logkv.h"
#include "scheduler/agent.h"
#include "scheduler/internal.h"

namespace tarnwell::scheduler {
namespace {

using namespace std::chrono_literals;

// Keeps every application-log record written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the capture has to outlive whatever logs through
    // it. The agent tests declare it before the agent, which is therefore destroyed first.
    prev_ = logkv::SetSink([this](const logkv::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { logkv::SetSink(prev_); }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // Gives one string per record, level first, such as "INFO backup outside window, skipping
  // job=w". It returns a copy made under the lock, so a test can sort or index it while jobs go on
  // logging.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(std::string(logkv::LevelName(r.level)) + " " + logkv::Format(r));
    return out;
  }

 private:
  // The sink that was installed before this one; the destructor puts it back so that captures
  // don't leak into the next test.
  logkv::Sink prev_;
  // Guards records_, which scheduled runs may append to from other threads while a test polls
  // Lines. Mutable because Lines is const.
  mutable std::mutex mu_;
  std::vector<logkv::Record> records_;
};

// Polls a condition against real time, since advancing a fake clock doesn't mean that the work it
// triggers has finished. Returns as soon as the condition holds.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

config::BackupJob job(std::string id, std::string schedule, bool enabled = true) {
  config::BackupJob j;
  j.id = std::move(id);
  j.schedule = std::move(schedule);
  j.enabled = enabled;
  return j;
}

// The file stays modifiable through the returned pointer, so a test can adjust jobs or add
// profiles before giving it to an agent.
config::FilePtr doc(std::vector<config::BackupJob> jobs, std::string tz = "UTC") {
  auto f = std::make_shared<config::File>();
  f->app.timezone = std::move(tz);
  f->backup_jobs = std::move(jobs);
  return f;
}

// For tests that look at what gets scheduled and don't depend on a run.
Status noRun(const Context&, const std::string&) { return Ok(); }

TEST(Agent, SchedulesOnlyEnabledJobsWithASchedule) {
  auto a = Agent::NewAgent(
      doc({job("a", "@daily"), job("b", "@daily", false), job("c", ""), job("d", "0 3 * * *")}), noRun,
      SystemClock());
  // Building the agent schedules nothing; that takes Reload or SetConfig.
  EXPECT_EQ(a->ScheduledCount(), 0);
  ASSERT_TRUE(a->Reload().has_value());
  // Jobs a and d count. b is disabled and c has an empty schedule.
  EXPECT_EQ(a->ScheduledCount(), 2);
  // Reloading replaces the schedule instead of adding to it, so the count stays at 2 and doesn't
  // become 4.
  ASSERT_TRUE(a->Reload().has_value());
  EXPECT_EQ(a->ScheduledCount(), 2);
  ASSERT_TRUE(a->SetConfig(doc({job("x", "@hourly")})).has_value());
  EXPECT_EQ(a->ScheduledCount(), 1);
}

// A refused expression leaves that job out and reports it; the jobs after it are scheduled all the same.
TEST(Agent, RefusedExpressionSkipsOnlyItsJob) {
  auto a = Agent::NewAgent(doc({job("first", "@daily"), job("six", "0 0 0 * * *"), job("after", "@daily")}),
                           noRun, SystemClock());
  ASSERT_TRUE(a->Reload().has_value());
  EXPECT_EQ(a->ScheduledCount(), 2);
  auto skipped = a->Skipped();
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].job_id, "six");
  EXPECT_EQ(skipped[0].error, "agendamento inválido: são 5 campos (minuto hora dia mês dia-da-semana), e há 6: [0 0 0 * * *]");
  // A schedule of blanks is treated like an empty one: the job is not scheduled, but it isn't
  // reported either, so the unknown zone is the single entry in the skipped list.
  ASSERT_TRUE(a->SetConfig(doc({job("tz", "TZ=Nope/Nope @daily"), job("blank", "   ")})).has_value());
  EXPECT_EQ(a->ScheduledCount(), 0);
  ASSERT_EQ(a->Skipped().size(), 1u);
  EXPECT_EQ(a->Skipped()[0].error, "agendamento inválido: fuso horário desconhecido: Nope/Nope");
  // One that parses but never comes (the 30th of February) is left out too, said in Portuguese.
  ASSERT_TRUE(a->SetConfig(doc({job("feb30", "0 2 30 2 *"), job("ok", "@daily")})).has_value());
  EXPECT_EQ(a->ScheduledCount(), 1);
  ASSERT_EQ(a->Skipped().size(), 1u);
  EXPECT_EQ(a->Skipped()[0].job_id, "feb30");
  EXPECT_EQ(a->Skipped()[0].error, "agendamento inválido: nenhum horário nos próximos cinco anos");
  // Mended in the file: the list empties.
  ASSERT_TRUE(a->SetConfig(doc({job("tz", "TZ=UTC @daily")})).has_value());
  EXPECT_EQ(a->ScheduledCount(), 1);
  EXPECT_TRUE(a->Skipped().empty());
}

// A hand-edited value the rules refuse leaves out its job, and the job of a connection with one; the
// others are scheduled. Each left-out job says which record, which field and why.
TEST(Agent, RefusedSettingsSkipOnlyTheirJobs) {
  auto f = doc({job("ok", "@daily"), job("negative", "@daily"), job("badport", "@daily")});
  f->backup_jobs[1].retention_count = -5;
  f->firebird_profiles = {{.id = "fb1", .port = 3050, .database = "/d.fdb"}, {.id = "fb2", .port = 70000, .database = "/d.fdb"}};
  // Every job gets the valid profile first, and then the third is moved to fb2; in the other order
  // this loop would overwrite fb2 and the port error would not appear.
  for (auto& j : f->backup_jobs) j.firebird_profile_id = "fb1";
  f->backup_jobs[2].firebird_profile_id = "fb2";
  auto a = Agent::NewAgent(f, noRun, SystemClock());
  ASSERT_TRUE(a->Reload().has_value());
  EXPECT_EQ(a->ScheduledCount(), 1);
  auto skipped = a->Skipped();
  // Entries come in the order of the jobs in the configuration, which the indexes below rely on.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].job_id, "negative");
  EXPECT_EQ(skipped[0].error,
            "configuração inválida: backup_jobs[negative].retention_count (retenção): mantenha de 1 a 1000 "
            "backups (0: sem limite)");
  EXPECT_EQ(skipped[1].job_id, "badport");
  EXPECT_EQ(skipped[1].error,
            "configuração inválida: firebird_profiles[fb2].port (porta): use um número de 1 a 65535 (0: 3050)");
}

TEST(Agent, ZoneFromPreferencesElseLocal) {
  auto sp = Agent::NewAgent(doc({}, "America/Sao_Paulo"), noRun, SystemClock());
  EXPECT_EQ(sp->Location().name(), "America/Sao_Paulo");
  auto bad = Agent::NewAgent(doc({}, "Not/AZone"), noRun, SystemClock());
  // An unknown zone name isn't an error here; the agent falls back to the machine's local zone.
  EXPECT_EQ(bad->Location().name(), LocalZone().name());
}

TEST(Agent, ScheduledRunsCheckTheWindowAndLogFailures) {
  // 12:00 UTC: inside 08:00–18:00, outside 22:00–06:00 and the empty 08:00–08:00 window.
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-03-10T12:00:00Z"));
  LogCapture logs;
  auto inside = job("inside", "@every 1m");
  inside.allowed_window_start = "08:00";
  inside.allowed_window_end = "18:00";
  auto night = job("night", "@every 1m");
  night.allowed_window_start = "22:00";
  night.allowed_window_end = "06:00";
  auto never = job("never", "@every 1m");
  never.allowed_window_start = "08:00";
  never.allowed_window_end = "08:00";
  auto failing = job("failing", "@every 1m");
  failing.allowed_window_start = "8h";  // malformed: no window
  failing.allowed_window_end = "09:00";

  std::mutex mu;
  std::vector<std::string> ran;
  auto a = Agent::NewAgent(
      doc({inside, night, never, failing}),
      [&](const Context& ctx, const std::string& id) -> Status {
        EXPECT_FALSE(ctx.Done());
        // Several jobs fall due at the same minute and may run concurrently, so the list they
        // share needs the lock.
        std::lock_guard lock(mu);
        ran.push_back(id);
        if (id == "failing") return Failf("gbak exit status 1");
        return Ok();
      },
      clock);
  ASSERT_TRUE(a->Reload().has_value());
  // Each job says when it runs next, on the clock it runs by.
  auto planned = logs.Lines();
  ASSERT_EQ(planned.size(), 4u);
  EXPECT_EQ(planned[0], "INFO job scheduled job=inside schedule=\"@every 1m\" next=2026-03-10T12:01:00Z timezone=UTC");
  // Drops the four planning lines, so that the wait below counts only what the runs log.
  logs.Clear();
  a->Start();
  clock->Advance(1min);
  // Three lines are expected because a successful run adds none: two skips and one failure. They
  // therefore don't prove that "inside" has finished, which is why the test also waits for the
  // context from Stop before it reads ran without the lock.
  ASSERT_TRUE(eventually([&] { return logs.Lines().size() >= 3; }));
  Context done = a->Stop();
  ASSERT_TRUE(eventually([&] { return done.Done(); }));
  // The order in which jobs due at the same moment run and log isn't fixed, so both lists are
  // sorted before comparing.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"failing", "inside"}));
  auto lines = logs.Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ERROR scheduled backup failed job=failing err=\"gbak exit status 1\"",
                       "INFO backup outside window, skipping job=never",
                       "INFO backup outside window, skipping job=night",
                   }));
}

TEST(Agent, WindowReadsTheCurrentZoneSetting) {
  // 12:00 UTC is 09:00 in São Paulo: outside a 10:00–18:00 window there, inside it in UTC.
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-03-10T12:00:00Z"));
  LogCapture logs;
  auto j = job("w", "@every 1m");
  j.allowed_window_start = "10:00";
  j.allowed_window_end = "18:00";
  std::atomic<int> runs{0};
  auto a = Agent::NewAgent(
      doc({j}, "UTC"),
      [&](const Context&, const std::string&) -> Status {
        ++runs;
        return Ok();
      },
      clock);
  ASSERT_TRUE(a->Reload().has_value());
  a->Start();
  clock->Advance(1min);
  // The first run has to be over before the zone changes, or it could be checked against the new
  // zone and skipped.
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(a->SetConfig(doc({j}, "America/Sao_Paulo")).has_value());
  // SetConfig schedules the job again and logs that; clearing here leaves the skip message as the
  // one line to wait for.
  logs.Clear();
  // The clock reaches 12:02 UTC, which is 09:02 in São Paulo and before the 10:00 start, so the
  // run count stays at 1.
  clock->Advance(1min);
  ASSERT_TRUE(eventually([&] { return logs.Lines().size() == 1; }));
  EXPECT_EQ(logs.Lines()[0], "INFO backup outside window, skipping job=w");
  EXPECT_EQ(runs.load(), 1);
}

// Stop returns at once with a context that is done when the running job returns. If Stop itself
// blocked, this test would hang, because release is set after the call.
TEST(Agent, StopWaitsForTheRunUnderWay) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-03-10T12:00:00Z"));
  std::atomic<bool> started{false}, release{false};
  auto a = Agent::NewAgent(
      doc({job("slow", "@every 1s")}),
      [&](const Context&, const std::string&) -> Status {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return Ok();
      },
      clock);
  ASSERT_TRUE(a->Reload().has_value());
  a->Start();
  clock->Advance(1s);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  Context done = a->Stop();
  // Gives a context that finishes too early time to show it before the check.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.Done());
  release = true;
  EXPECT_TRUE(eventually([&] { return done.Done(); }));
}

// The result is hours * 60 + minutes with no range check: "8:5" gives 8 * 60 + 5 = 485, "25:99"
// gives 1599 and "-1:30" gives -60 + 30 = -30. Leading blanks, extra zeros and text after the
// minutes are accepted; a missing number or a blank before the colon is refused.
TEST(Window, ParseHM) {
  std::vector<std::pair<std::string, int>> ok = {
      {"08:30", 510}, {"8:5", 485}, {"008:030", 510}, {"23:59xyz", 1439}, {"25:99", 1599},
      {" 8:30", 510}, {"0:00", 0},  {"-1:30", -30},
  };
  for (const auto& [text, want] : ok) {
    auto v = parseHM(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, want) << text;
  }
  for (std::string bad : {"", "8h", ":30", "8:", "8 :30", "ab:cd", "8-30"}) {
    EXPECT_FALSE(parseHM(bad).has_value()) << bad;
  }
}

// The start is inside the window and the end is outside: 08:00 is in, 18:00 is out. An end earlier
// than the start wraps past midnight, so 22:00–06:00 holds 23:30 and 05:59. Equal bounds make an
// empty window, while an empty or malformed bound removes the restriction, so any time is allowed.
TEST(Window, InWindow) {
  struct c {
    std::string start, end;
    int hour, minute;
    bool want;
  };
  std::vector<c> cases = {
      {"22:00", "06:00", 23, 30, true},  {"22:00", "06:00", 5, 59, true},  {"22:00", "06:00", 6, 0, false},
      {"22:00", "06:00", 12, 0, false},  {"22:00", "06:00", 22, 0, true},  {"08:00", "18:00", 8, 0, true},
      {"08:00", "18:00", 17, 59, true},  {"08:00", "18:00", 18, 0, false}, {"08:00", "18:00", 7, 59, false},
      {"08:00", "08:00", 8, 0, false},   {"08:00", "08:00", 3, 0, false},  {"08:00", "", 3, 0, true},
      {"", "08:00", 9, 0, true},         {"8h", "18:00", 20, 0, true},     {"08:00", "bad", 20, 0, true},
  };
  for (const auto& k : cases) {
    // The 45 seconds show that whole minutes decide: 05:59:45 is still inside a window ending at
    // 06:00, and 06:00:45 is not.
    cctz::civil_second t(2026, 3, 10, k.hour, k.minute, 45);
    EXPECT_EQ(InWindow(k.start, k.end, t), k.want) << k.start << "-" << k.end << " at " << k.hour << ":" << k.minute;
  }
}

TEST(Window, NowInTZ) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-01-15T12:00:00Z"));
  EXPECT_EQ(NowInTZ(*clock, "America/Sao_Paulo").Civil(), cctz::civil_second(2026, 1, 15, 9, 0, 0));
  EXPECT_EQ(NowInTZ(*clock, "Asia/Tokyo").Civil(), cctz::civil_second(2026, 1, 15, 21, 0, 0));
  // Unknown and empty zone names both give the local zone instead of failing.
  EXPECT_EQ(NowInTZ(*clock, "Not/AZone").zone.name(), LocalZone().name());
  EXPECT_EQ(NowInTZ(*clock, "").zone.name(), LocalZone().name());
  // The zone changes how the time is read, not the instant itself.
  EXPECT_EQ(NowInTZ(*clock, "UTC").time, clock->Now());
}

// One row of the retry table. count is the total number of attempts, not the extra ones, and a
// count of 0 still makes one. Waits fall between attempts, so there is one fewer than the calls;
// each doubles the one before, as in 10, 20, 40 seconds for interval 10. An interval of 0 or less
// is replaced by 300 seconds.
struct retryCase {
  int64_t count, interval;
  // 99 is more than any count in the table, so those rows fail on every attempt.
  int failures;  // attempts that fail before one succeeds
  int wantCalls;
  std::vector<std::chrono::seconds> wantWaits;
  bool wantOK;
};

TEST(Retry, AttemptsAndWaits) {
  std::vector<retryCase> cases = {
      {3, 1, 99, 3, {1s, 2s}, false},
      {3, 60, 99, 3, {60s, 120s}, false},
      {3, 0, 99, 3, {300s, 600s}, false},
      {3, -5, 99, 3, {300s, 600s}, false},
      {4, 10, 99, 4, {10s, 20s, 40s}, false},
      {3, 1, 1, 2, {1s}, true},
      {0, 1, 99, 1, {}, false},
      {1, 1, 99, 1, {}, false},
      {5, 1, 0, 1, {}, true},
  };
  for (const auto& k : cases) {
    auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-01-15T12:00:00Z"));
    LogCapture logs;
    auto j = job("r", "@daily");
    j.retry_count = k.count;
    j.retry_interval_sec = k.interval;
    int calls = 0;
    auto st =
        RunWithRetry(Context::Background(), *clock, j, [&](const Context&, const std::string& id) -> Status {
          EXPECT_EQ(id, "r");
          ++calls;
          if (calls <= k.failures) return Failf("attempt {} failed", calls);
          return Ok();
        });
    std::string name = fmt::format("count {} interval {}", k.count, k.interval);
    EXPECT_EQ(calls, k.wantCalls) << name;
    EXPECT_EQ(st.has_value(), k.wantOK) << name;
    if (!k.wantOK) {
      // The error handed back is that of the last attempt, not the first.
      EXPECT_EQ(st.error().Text(), fmt::format("attempt {} failed", k.wantCalls)) << name;
    }
    std::vector<std::chrono::nanoseconds> want(k.wantWaits.begin(), k.wantWaits.end());
    // The fake clock records the requested waits, and nothing here advances it, so rows with waits
    // of minutes finish without spending that time.
    EXPECT_EQ(clock->Sleeps(), want) << name;
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), k.wantWaits.size()) << name;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The message names the attempt about to start: the first wait, at i = 0, comes before
      // attempt 2.
      EXPECT_EQ(lines[i], fmt::format("INFO retrying backup job=r attempt={} wait={}", i + 2,
                                      FormatDuration(k.wantWaits[i])))
          << name;
    }
  }
}

TEST(Retry, CancelDuringWaitReturnsAtOnce) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-01-15T12:00:00Z"));
  Context ctx = Context::Background().WithCancel();
  auto j = job("r", "@daily");
  j.retry_count = 3;
  j.retry_interval_sec = 1;
  int calls = 0;
  auto st = RunWithRetry(ctx, *clock, j, [&](const Context& c, const std::string&) -> Status {
    ++calls;
    // The context is cancelled inside the first attempt, before the wait begins. The loop then
    // gives up the two attempts left and returns the context's error in place of the attempt's own
    // "failed".
    c.Cancel();
    return Failf("failed");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_EQ(calls, 1);
}

TEST(Retry, RealWaitOfOneSecond) {
  auto j = job("r", "@daily");
  j.retry_count = 2;
  j.retry_interval_sec = 1;
  std::vector<std::chrono::steady_clock::time_point> at;
  auto st = RunWithRetry(Context::Background(), *SystemClock(), j,
                         [&](const Context&, const std::string&) -> Status {
                           at.push_back(std::chrono::steady_clock::now());
                           return Failf("failed");
                         });
  ASSERT_FALSE(st.has_value());
  ASSERT_EQ(at.size(), 2u);
  // Two attempts have one wait between them, measured on the steady clock so that changes to the
  // wall clock can't disturb it.
  EXPECT_GE(at[1] - at[0], 1s);
}

TEST(Retry, RealWaitEndsWithTheContext) {
  auto j = job("r", "@daily");
  j.retry_count = 2;
  j.retry_interval_sec = 60;
  // The deadline falls inside the 60-second wait after the first failure, so the wait has to be
  // interrupted.
  Context ctx = Context::Background().WithTimeout(100ms);
  auto begin = std::chrono::steady_clock::now();
  auto st = RunWithRetry(ctx, *SystemClock(), j,
                         [&](const Context&, const std::string&) -> Status { return Failf("failed"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  // A wide margin for slow machines that is still far below the 60 seconds an uninterrupted wait
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

}  // namespace
}  // namespace tarnwell::scheduler
