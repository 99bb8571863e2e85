#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ratelimit.h"
#include "base/retry.h"
#include "base/strings.h"
#include "base/throughput.h"
#include "base/timefmt.h"

using namespace tarnwell;
using namespace std::chrono;

// An arbitrary type to attach to an error; Find looks it up by its type, not by a name.
struct Payload {
  std::string title;
};

TEST(Error, WrapKeepsCauseAndPayloadAcrossTheChain) {
  Error root = Error("secret not found in keyring").With(Payload{"Senha"});
  Error top = root.Wrap("keyring get \"fb/x/password\"").Wrapf("job {}", "daily");
  EXPECT_EQ(top.Text(), "job daily: keyring get \"fb/x/password\": secret not found in keyring");
  ASSERT_NE(top.Find<Payload>(), nullptr);
  EXPECT_EQ(top.Find<Payload>()->title, "Senha");
  EXPECT_EQ(top.Find<int>(), nullptr);
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Cause()->Text(), "secret not found in keyring");
  EXPECT_EQ(top.Root().Text(), "secret not found in keyring");
  EXPECT_EQ(&root.Root(), &root);
}

TEST(Duration, UnitNotation) {
  // Values are rounded to whole milliseconds, with a half going up: 850.4 ms gives 850ms, 850.5 ms
  // gives 851ms. Zeros at the end of a fraction are dropped, but from a minute upwards the smaller
  // units are written even when they are 0, as in 1h0m0s.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {400us, "0s"},
      {850ms, "850ms"},
      {850ms + 400us, "850ms"},
      {850ms + 500us, "851ms"},
      {12300ms, "12.3s"},
      {1s, "1s"},
      {62345ms, "1m2.345s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 1min + 1s + 10ms, "1h1m1.01s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Time, RFC3339Forms) {
  SysTime t = sys_days{2026y / 6 / 1} + 2h + 30min + 5s;
  EXPECT_EQ(FormatRFC3339(t), "2026-06-01T02:30:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-06-01T02:30:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 120ms), "2026-06-01T02:30:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 123456789ns), "2026-06-01T02:30:05.123456789Z");
  auto sp = LoadZone("America/Sao_Paulo");
  ASSERT_TRUE(sp);
  // 02:30:05 UTC is 23:30:05 of the previous day at -03:00, so the date has to change along with
  // the hour.
  EXPECT_EQ(FormatRFC3339(t, *sp), "2026-05-31T23:30:05-03:00");
  EXPECT_EQ(FormatStamp(t, *sp), "20260531_233005");
  EXPECT_FALSE(LoadZone("Not/AZone"));

  for (const char* text : {"2026-06-01T02:30:05Z", "2026-06-01T02:30:05.12Z", "2026-05-31T23:30:05-03:00"}) {
    auto p = ParseRFC3339(text);
    ASSERT_TRUE(p) << text;
    // One of the inputs has the fraction .12; floor removes it, so all three can be compared with
    // the same second.
    EXPECT_EQ(floor<seconds>(*p), t) << text;
  }
  EXPECT_FALSE(ParseRFC3339("yesterday"));
}

// Found by the fuzz target (an S3 listing's LastModified): times past the clock's range overflowed
// on the way to nanoseconds. They now read as unreadable; the edges of the range still read.
TEST(Time, RFC3339OutsideTheClockRange) {
  // Signed 64-bit nanoseconds since 1970 reach from about 1677-09-21T00:12:43.15Z to
  // 2262-04-11T23:47:16.85Z. Two of these times are less than a second outside those edges, the
  // others far beyond them.
  for (const char* text : {"4198-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-11T23:47:17Z",
                           "1600-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "99999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
  auto late = ParseRFC3339("2262-04-11T23:47:15.5Z");
  ASSERT_TRUE(late);
  EXPECT_EQ(FormatRFC3339Nano(*late), "2262-04-11T23:47:15.5Z");
  // Taking off the offset of -00:30 adds half an hour: 00:12:45 becomes 00:42:45Z, just inside the
  // lower edge.
  auto early = ParseRFC3339("1677-09-21T00:12:45-00:30");
  ASSERT_TRUE(early);
  EXPECT_EQ(FormatRFC3339(*early), "1677-09-21T00:42:45Z");
}

TEST(Strings, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("linha\nnova\t"), "\"linha\\nnova\\t\"");
  // Valid UTF-8 beyond ASCII stays readable. Control bytes without a short form and bytes that
  // aren't valid UTF-8 become \x escapes, as the next check shows.
  EXPECT_EQ(Quote("conexão"), "\"conexão\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
}

TEST(Context, CancelAndDeadlinePropagateToChildren) {
  Context bg = Context::Background();
  Context parent = bg.WithCancel();
  Context child = parent.WithCancel();
  // Err() is true while there is no error; error() may only be asked once the context is done.
  EXPECT_TRUE(child.Err());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().Text(), "context canceled");
  // The kind travels to children and through wrapping; a deadline is another kind.
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(IsCancelled(child.Err().error().Wrap("gbak")));
  EXPECT_FALSE(IsDeadline(child.Err().error()));
  // A cancel travels down to children and never up, so the background context stays usable.
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Cancelled());

  Context timed = bg.WithTimeout(30ms);
  Context under = timed.WithCancel();
  auto start = steady_clock::now();
  EXPECT_FALSE(under.SleepFor(5s));  // woken by the deadline, not after 5 s
  // The 2 s bound is generous for a 30 ms deadline on a slow machine, yet well below the 5 s of an
  // undisturbed sleep.
  EXPECT_LT(steady_clock::now() - start, 2s);
  EXPECT_EQ(under.Err().error().Text(), "context deadline exceeded");
  EXPECT_EQ(timed.Err().error().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadline(under.Err().error()));
  EXPECT_FALSE(under.Cancelled());
  // An error that only reads the same is not a cancel.
  EXPECT_FALSE(IsCancelled(Error("context canceled")));

  // A child asking for a later deadline keeps the parent's.
  Context p2 = bg.WithTimeout(1h);
  EXPECT_EQ(p2.WithTimeout(2h).Deadline(), p2.Deadline());
  // A deadline already in the past makes the context done at once, without any wait.
  Context past = bg.WithDeadline(steady_clock::now() - 1s);
  EXPECT_EQ(past.Err().error().Text(), "context deadline exceeded");
}

TEST(Context, StopCallbackRunsOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> fired{false};
  std::stop_callback cb(ctx.Token(), [&] { fired = true; });
  // The thread cancels a copy of the context, which shares its state with the original whose token
  // is watched. A stop callback runs inside the call that requests the stop, so it has finished
  // when join returns.
  std::thread([ctx] { ctx.Cancel(); }).join();
  EXPECT_TRUE(fired);
}

// A time limit by a fake clock ends when the clock is moved past it, by Advance or by a Sleep of its
// own, and not before; Set (the wall clock) leaves limits and the monotonic reading alone.
TEST(FakeClock, TimeLimitsEndWhenTheClockPassesThem) {
  FakeClock clock(SysTime{});
  Context parent = Context::Background().WithCancel();
  Context limited = clock.WithTimeout(parent, 10s);
  Context under = limited.WithCancel();
  auto mono = clock.Mono();
  clock.Set(SysTime{} + 24h);
  EXPECT_EQ(clock.Mono(), mono);
  clock.Advance(9s);
  EXPECT_FALSE(under.Done());
  EXPECT_EQ(clock.Mono() - mono, 9s);
  clock.Advance(1s);
  ASSERT_TRUE(under.Done());
  EXPECT_TRUE(IsDeadline(under.Err().error()));
  EXPECT_FALSE(parent.Done());

  // A sleep that passes its own context's limit reports the end, as a real one is woken by it.
  Context napping = clock.WithTimeout(parent, 5s);
  EXPECT_FALSE(clock.Sleep(napping, 1min));
  EXPECT_TRUE(IsDeadline(napping.Err().error()));
  EXPECT_TRUE(IsDeadline(clock.WithTimeout(parent, 0s).Err().error()));
  // The parent's cancel still reaches a limited child first.
  Context waiting = clock.WithTimeout(parent, 1h);
  parent.Cancel();
  EXPECT_TRUE(waiting.Cancelled());
}

// The retry loop by a fake clock: the waits it takes, where it stops, and what a cut wait answers.
TEST(Retry, AttemptsWaitsAndWhereItStops) {
  struct Transient {};
  struct Case {
    const char* what;
    RetryPolicy policy;
    int failures;  // the first this many attempts fail (transiently, except `hard` at that attempt)
    int hard;      // the attempt whose failure is not retryable (0: none)
    bool ok;
    int calls;
    std::vector<nanoseconds> waits;
  } cases[] = {
      {"succeeds at once", {.attempts = 3, .first_wait = 1s}, 0, 0, true, 1, {}},
      {"doubling waits", {.attempts = 4, .first_wait = 60s}, 3, 0, true, 4, {60s, 120s, 240s}},
      {"spent", {.attempts = 3, .first_wait = 2s}, 9, 0, false, 3, {2s, 4s}},
      {"even waits", {.attempts = 3, .first_wait = 1s, .factor = 1}, 9, 0, false, 3, {1s, 1s}},
      {"capped waits", {.attempts = 4, .first_wait = 10s, .max_wait = 25s}, 9, 0, false, 4, {10s, 20s, 25s}},
      {"not worth another try",
       {.attempts = 5, .first_wait = 1s, .retryable = [](const Error& e) { return e.Find<Transient>() != nullptr; }},
       9, 2, false, 2, {1s}},
      {"below one attempt counts as one", {.attempts = 0, .first_wait = 1s}, 9, 0, false, 1, {}},
  };
  for (const auto& c : cases) {
    FakeClock clock(SysTime{});
    int calls = 0;
    std::vector<int> told;
    RetryPolicy p = c.policy;
    p.on_retry = [&](int attempt, nanoseconds, const Error&) { told.push_back(attempt); };
    auto r = Retry<int>(Context::Background(), clock, p, [&](int n) -> Result<int> {
      EXPECT_EQ(n, ++calls) << c.what;
      if (n > c.failures) return n * 10;
      Error e = Error::Format("falha {}", n);
      return Fail(n == c.hard ? e : e.With(Transient{}));
    });
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (r) {
      EXPECT_EQ(*r, calls * 10) << c.what;
    } else {
      EXPECT_EQ(r.error().Text(), fmt::format("falha {}", calls)) << c.what;
    }
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(clock.Sleeps(), c.waits) << c.what;
    EXPECT_EQ(told.size(), c.waits.size()) << c.what;
  }
}

TEST(Retry, ACutWaitAnswersTheContextOrTheLastFailure) {
  for (bool saysContext : {true, false}) {
    Context ctx = Context::Background().WithCancel();
    int calls = 0;
    RetryPolicy p{.attempts = 5, .first_wait = 50ms, .end_says_context = saysContext};
    auto st = RetryStatus(ctx, *SystemClock(), p, [&](int) -> Status {
      ++calls;
      ctx.Cancel();
      return Fail(Error("servidor ocupado"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(IsCancelled(st.error()), saysContext) << st.error().Text();
    if (!saysContext) {
      EXPECT_EQ(st.error().Text(), "servidor ocupado");
    }
  }
}

namespace {

constexpr int64_t KiB = 1024, MiB = 1024 * 1024;

double secondsSince(const Clock& clock, MonoTime start) {
  return duration<double>(clock.Mono() - start).count();
}

}  // namespace

// By a fake clock, so the waits are exact: whatever the pieces, the bytes beyond the first burst take
// exactly their time at the rate.
TEST(RateLimit, KeepsToTheRateOverSmallAndBigWrites) {
  struct Case {
    const char* what;
    int64_t rate;
    std::vector<std::pair<int, int64_t>> writes;  // (how many, bytes each)
  } cases[] = {
      {"many small writes", 1 * MiB, {{4096, 1 * KiB}}},
      {"a few big ones, each past the burst", 1 * MiB, {{3, 5 * MiB}}},
      {"big and small mixed", 256 * KiB, {{10, 300 * KiB}, {1000, 100}, {2, 1 * MiB}}},
      {"upload pieces at 8 MiB/s", 8 * MiB, {{512, 512 * KiB}}},
      {"all within the burst", 1 * MiB, {{4, 64 * KiB}}},
  };
  for (const auto& c : cases) {
    FakeClock clock(SysTime{});
    RateLimit limit(clock, c.rate);
    const auto start = clock.Mono();
    int64_t total = 0;
    int takes = 0;
    for (auto [count, bytes] : c.writes) {
      for (int i = 0; i < count; ++i, ++takes) {
        ASSERT_TRUE(limit.Take(Context::Background(), bytes)) << c.what;
        total += bytes;
      }
    }
    EXPECT_EQ(limit.Counted(), total) << c.what;
    double want = std::max<double>(0, double(total - limit.Burst()) / double(c.rate));
    // Each wait is rounded up to the nanosecond.
    EXPECT_NEAR(secondsSince(clock, start), want, takes * 1e-9 + 1e-9) << c.what;
  }
}

// A pause lets only a burst through at once, never the whole pause's worth.
TEST(RateLimit, APauseBanksNoMoreThanTheBurst) {
  FakeClock clock(SysTime{});
  const int64_t rate = 1 * MiB;
  RateLimit limit(clock, rate);
  EXPECT_LE(limit.Burst(), rate);  // at most a second's worth
  ASSERT_TRUE(limit.Take(Context::Background(), limit.Burst()));
  EXPECT_TRUE(clock.Sleeps().empty()) << "the first burst passes at once";
  clock.Advance(10s);
  const auto start = clock.Mono();
  ASSERT_TRUE(limit.Take(Context::Background(), 2 * rate));
  EXPECT_NEAR(secondsSince(clock, start), double(2 * rate - limit.Burst()) / double(rate), 1e-9);
}

// Four senders share one limit, as the parallel parts of an upload do: at no moment have more bytes passed
// than the burst and the rate allow, and every byte is counted once.
TEST(RateLimit, SharedByFourThreads) {
  FakeClock clock(SysTime{});
  const int64_t rate = 2 * MiB;
  RateLimit limit(clock, rate);
  const auto start = clock.Mono();
  std::mutex mu;
  int64_t passed = 0;
  std::vector<std::pair<double, int64_t>> seen;  // (seconds since start, bytes passed by then)
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          int64_t bytes = (t + 1) * 8 * KiB;
          ASSERT_TRUE(limit.Take(Context::Background(), bytes));
          std::lock_guard lock(mu);
          passed += bytes;
          seen.emplace_back(secondsSince(clock, start), passed);
        }
      });
    }
  }
  const int64_t total = 200 * (8 + 16 + 24 + 32) * KiB;
  EXPECT_EQ(passed, total);
  EXPECT_EQ(limit.Counted(), total);
  for (auto [at, bytes] : seen) {
    ASSERT_LE(double(bytes), double(limit.Burst()) + double(rate) * at + 1) << "at " << at << " s";
  }
  EXPECT_GE(secondsSince(clock, start), double(total - limit.Burst()) / double(rate) - 1e-6);
}

namespace {

// Reads like the fake clock, but a sleep really waits on its context (and says when it starts), so a
// cancel can come while a caller waits.
class WaitingClock : public FakeClock {
 public:
  WaitingClock() : FakeClock(SysTime{}) {}
  bool Sleep(const Context& ctx, nanoseconds d) const override {
    std::call_once(once_, [&] { sleeping_.set_value(); });
    return ctx.SleepFor(duration_cast<Context::Clock::duration>(d));
  }
  std::future<void> Sleeping() { return sleeping_.get_future(); }

 private:
  mutable std::once_flag once_;
  mutable std::promise<void> sleeping_;
};

}  // namespace

TEST(RateLimit, AnEndedContextEndsTheWaitAtOnce) {
  WaitingClock clock;
  RateLimit limit(clock, 1 * KiB);  // a megabyte would take some seventeen minutes
  Context ctx = Context::Background().WithCancel();
  auto sleeping = clock.Sleeping();
  auto taken = std::async(std::launch::async, [&] { return limit.Take(ctx, 1 * MiB); });
  sleeping.wait();
  ctx.Cancel();
  Status st = taken.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCancelled(st.error())) << st.error().Text();

  // A context already past its deadline: a Take that would wait answers the deadline.
  Context late = Context::Background().WithTimeout(0s);
  st = limit.Take(late, 1 * MiB);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDeadline(st.error())) << st.error().Text();
}

// The speed a progress line shows, from percents over time: over the last few seconds, in the pages' units.
TEST(Throughput, FromPercentsOverTheLastSeconds) {
  struct Step {
    milliseconds after;  // since the step before
    int pct;
    std::optional<int64_t> want;
  };
  struct Case {
    const char* what;
    int64_t size;
    std::vector<Step> steps;
  } cases[] = {
      {"steady", 100 * MiB, {{0s, 0, std::nullopt}, {1s, 8, 8 * MiB}, {1s, 16, 8 * MiB}}},
      // The first moments show the burst a limit lets through, not the line.
      {"nothing within the first second",
       100 * MiB,
       {{0s, 0, std::nullopt}, {0s, 1, std::nullopt}, {500ms, 4, std::nullopt}, {500ms, 8, 8 * MiB}}},
      // 10 % in the first second, then 10 % in ten: the early burst leaves the window.
      {"a line that slows down", 100 * MiB, {{0s, 0, std::nullopt}, {1s, 10, 10 * MiB}, {10s, 20, 1 * MiB}}},
      {"an unknown size", 0, {{0s, 0, std::nullopt}, {1s, 50, std::nullopt}}},
  };
  for (const auto& c : cases) {
    FakeClock clock(SysTime{});
    Throughput t(clock, c.size);
    for (const auto& s : c.steps) {
      clock.Advance(s.after);
      EXPECT_EQ(t.At(s.pct), s.want) << c.what << " at " << s.pct << "%";
    }
  }
  EXPECT_EQ(HumanRate(8 * MiB), "8,0 MB/s");
  EXPECT_EQ(HumanRate(1536 * KiB), "1,5 MB/s");
  EXPECT_EQ(HumanRate(512), "512 B/s");
}
