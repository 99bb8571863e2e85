#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/retry.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/timefmt.h"

using namespace tarnwell;
using namespace std::chrono;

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
  EXPECT_EQ(FormatRFC3339(t, *sp), "2026-05-31T23:30:05-03:00");
  EXPECT_EQ(FormatStamp(t, *sp), "20260531_233005");
  EXPECT_FALSE(LoadZone("Not/AZone"));

  for (const char* text : {"2026-06-01T02:30:05Z", "2026-06-01T02:30:05.12Z", "2026-05-31T23:30:05-03:00"}) {
    auto p = ParseRFC3339(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(floor<seconds>(*p), t) << text;
  }
  EXPECT_FALSE(ParseRFC3339("yesterday"));
}

// Found by the fuzz target (an S3 listing's LastModified): times past the clock's range overflowed
// on the way to nanoseconds. They now read as unreadable; the edges of the range still read.
TEST(Time, RFC3339OutsideTheClockRange) {
  for (const char* text : {"4198-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-11T23:47:17Z",
                           "1600-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "99999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
  auto late = ParseRFC3339("2262-04-11T23:47:15.5Z");
  ASSERT_TRUE(late);
  EXPECT_EQ(FormatRFC3339Nano(*late), "2262-04-11T23:47:15.5Z");
  auto early = ParseRFC3339("1677-09-21T00:12:45-00:30");
  ASSERT_TRUE(early);
  EXPECT_EQ(FormatRFC3339(*early), "1677-09-21T00:42:45Z");
}

TEST(Strings, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("linha\nnova\t"), "\"linha\\nnova\\t\"");
  EXPECT_EQ(Quote("conexão"), "\"conexão\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
}

TEST(Context, CancelAndDeadlinePropagateToChildren) {
  Context bg = Context::Background();
  Context parent = bg.WithCancel();
  Context child = parent.WithCancel();
  EXPECT_TRUE(child.Err());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().Text(), "context canceled");
  // The kind travels to children and through wrapping; a deadline is another kind.
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(IsCancelled(child.Err().error().Wrap("gbak")));
  EXPECT_FALSE(IsDeadline(child.Err().error()));
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Cancelled());

  Context timed = bg.WithTimeout(30ms);
  Context under = timed.WithCancel();
  auto start = steady_clock::now();
  EXPECT_FALSE(under.SleepFor(5s));  // woken by the deadline, not after 5 s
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
  Context past = bg.WithDeadline(steady_clock::now() - 1s);
  EXPECT_EQ(past.Err().error().Text(), "context deadline exceeded");
}

TEST(Context, StopCallbackRunsOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> fired{false};
  std::stop_callback cb(ctx.Token(), [&] { fired = true; });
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
