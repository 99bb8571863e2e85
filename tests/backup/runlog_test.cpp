/*
 * Checks the run log by feeding it and comparing the text String() returns. Lines from Section and
 * Line form the head, which stops at a byte limit; lines from AppendRaw form the stream, which
 * drops its oldest lines once a count or byte limit is passed. String() puts both back in the
 * order they were written, after a four-line banner, with a header counting dropped stream lines
 * before the banner. The tests therefore go through bodyOf for the lines and compare the header
 * separately. The last two tests cover the hook that receives the text as it grows: its timing and
 * its use from several threads.
 */
#include "backup/runlog.h"
#include "backup/internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

using namespace tarnwell;
using namespace tarnwell::backup;
using namespace std::chrono_literals;

namespace {

// The text after the number in the header. It ends in a newline, so the header is a line of its
// own that bodyOf can skip.
constexpr std::string_view kOmittedHeader =
    "linhas omitidas para não gerar um log gigante (últimas linhas e erros foram mantidos) …\n";

// Splits without keeping the newlines. A final newline adds no empty entry, but a blank line does,
// which is why the banner's closing blank line counts as its fourth.
std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The lines after the four banner lines (and after the omitted header, when there is one).
std::vector<std::string> bodyOf(const std::string& s) {
  auto all = linesOf(s);
  size_t skip = (!all.empty() && all[0].starts_with("… ")) ? 5 : 4;
  // The clamp keeps the first iterator within range: a text with fewer lines than skip gives an
  // empty body.
  return {all.begin() + static_cast<long>(std::min(skip, all.size())), all.end()};
}

// n counts stream lines no longer shown, whether trimmed for room or replaced by a later progress
// line.
std::string omittedHeader(size_t n) {
  return "… " + std::to_string(n) + " " + std::string(kOmittedHeader);
}

}  // namespace

TEST(RunLog, NewLogHoldsItsBanner) {
  // The start is the run's clock's, not the machine's: a log made under a fake clock says its time.
  auto start = SysTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  auto log = NewRunLog("diario", std::make_shared<FakeClock>(start));
  auto lines = linesOf(log->String());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "=== Tarnwell — log da execução ===");
  EXPECT_EQ(lines[1], "início: " + FormatRFC3339(start, LocalZone()));
  EXPECT_EQ(lines[2], "job: diario");
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(log->String().ends_with("job: diario\n\n"));
}

TEST(RunLog, SectionsAndFormattedLines) {
  auto log = NewRunLog("j", SystemClock());
  log->Section("compressão");
  // The trailing newlines of the format are dropped; otherwise the body would hold blank entries
  // after this line.
  log->Line("job_name: %s\n\n", "Diário");
  log->Line("firebird: %s (%s) %d%% %v %v", "Prod", "prod", 42, true, Error("boom"));
  log->Line("duração: %v", std::chrono::milliseconds(1234));
  // A missing argument shows up inside the line and does not stop the log.
  log->Line("sem valor: %s");
  EXPECT_EQ(bodyOf(log->String()), (std::vector<std::string>{"--- compressão ---", "job_name: Diário",
                                                             "firebird: Prod (prod) 42% true boom",
                                                             "duração: 1.234s", "sem valor: %!s(MISSING)"}));
}

TEST(RunLog, HeadIsCappedOnceButStreamLinesGoOn) {
  auto log = NewRunLog("j", SystemClock());
  std::string line(999, 'h');  // 1000 bytes counted each
  // 60 lines of 1000 bytes are 60000, enough to pass the 49152 limit.
  for (int i = 0; i < 60; ++i) log->Line("%s", line);
  log->Section("depois do limite");
  log->AppendRaw("saída externa");
  std::string s = log->String();
  size_t marker = s.find("… início do log truncado …\n");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(s.find("… início do log truncado …", marker + 1), std::string::npos);
  EXPECT_EQ(s.find("depois do limite"), std::string::npos);
  EXPECT_TRUE(s.ends_with("… início do log truncado …\nsaída externa\n")) << s.substr(s.size() - 100);
  // The banner takes some bytes; lines are accepted while the count is at most 49152, so the last one
  // accepted may carry it past the limit.
  size_t banner = linesOf(NewRunLog("j", SystemClock())->String()).size();
  // Everything before the marker is banner and accepted head lines, so taking off the banner's
  // lines leaves the accepted ones.
  size_t headLines = linesOf(s.substr(0, marker)).size() - banner;
  size_t bannerBytes = NewRunLog("j", SystemClock())->String().size();
  // Line k+1 is accepted when the banner plus k * 1000 is at most 49152. With a banner of 100
  // bytes, for example, k runs from 0 to 49, which makes 50 lines.
  EXPECT_EQ(headLines, (49152 - bannerBytes) / 1000 + 1);
}

TEST(RunLog, RawBlocks) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> body;
  };
  const Case cases[] = {
      {"CRLF pairs", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR at line end and blank lines", "a\r\n\n\nb\r\r\n", {"a", "b"}},
      {"only blanks", " \t\r\n \n", {"(sem saída)"}},
      {"empty", "", {"(sem saída)"}},
      {"801 ASCII bytes", std::string(801, 'x'), {std::string(800, 'x') + "…"}},
      {"800 ASCII bytes stay whole", std::string(800, 'x'), {std::string(800, 'x')}},
      // Byte 800 falls inside "é" (2 bytes starting at 799): the whole character is left out.
      {"cut inside a character", std::string(799, 'x') + "é" + "yy", {std::string(799, 'x') + "…"}},
      {"two-byte characters",
       [] {
         std::string s;
         // 450 characters but 900 bytes: the limit of 800 counts bytes, so this is cut after 400
         // characters, exactly on a character boundary.
         for (int i = 0; i < 450; ++i) s += "ç";
         return s;
       }(),
       {[] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "ç";
         return s + "…";
       }()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case, so that lines of one case cannot show up in the body of the next.
    auto log = NewRunLog("j", SystemClock());
    log->AppendRaw(c.raw);
    EXPECT_EQ(bodyOf(log->String()), c.body);
  }
}

TEST(RunLog, OrdinaryLinesKeepTheNewest200) {
  auto log = NewRunLog("j", SystemClock());
  for (int i = 1; i <= 201; ++i) log->AppendRaw("linha " + std::to_string(i));
  std::string s = log->String();
  EXPECT_TRUE(s.starts_with(omittedHeader(1))) << s.substr(0, 200);
  auto body = bodyOf(s);
  // Stops the test on a wrong size, since front() and back() need a body that is not empty.
  ASSERT_EQ(body.size(), 200u);
  EXPECT_EQ(body.front(), "linha 2");
  EXPECT_EQ(body.back(), "linha 201");
}

TEST(RunLog, OrdinaryLinesKeepAt64KiB) {
  auto log = NewRunLog("j", SystemClock());
  std::string line(799, 'b');  // with the digit, 800 bytes: 801 counted each
  // One digit keeps each line at exactly 800 bytes, the longest that is not cut. 82 lines stay
  // well under the 200-line limit, so only the byte limit can drop one.
  for (int i = 0; i < 82; ++i) log->AppendRaw(line + std::to_string(i % 10));
  auto body = bodyOf(log->String());
  EXPECT_EQ(body.size(), 81u);  // 81 * 801 = 64881 ≤ 65536 < 82 * 801
  EXPECT_TRUE(log->String().starts_with(omittedHeader(1)));
}

TEST(RunLog, ABlockOf500LinesIsShortenedThenTrimmed) {
  auto log = NewRunLog("j", SystemClock());
  std::string block;
  // One over-long block is cut to its first 20 lines, a marker and its last 200. The trim then
  // removes those 20 and the marker, so the header says 21; the 280 lines cut by the shortening
  // are not in that number.
  for (int i = 1; i <= 500; ++i) block += "linha " + std::to_string(i) + "\n";
  log->AppendRaw(block);
  std::string s = log->String();
  // 221 stream lines (20, the marker, 200), then the 21 oldest trimmed.
  EXPECT_TRUE(s.starts_with(omittedHeader(21))) << s.substr(0, 200);
  auto body = bodyOf(s);
  ASSERT_EQ(body.size(), 200u);
  EXPECT_EQ(body.front(), "linha 301");
  EXPECT_EQ(body.back(), "linha 500");

  // A block of 401 lines on an empty log shows the marker between the first 20 and the last 200.
  auto small = NewRunLog("j", SystemClock());
  std::string b401;
  // 401 is the first size that is shortened: l1 to l20, the marker, then l202 to l401.
  for (int i = 1; i <= 401; ++i) b401 += "l" + std::to_string(i) + "\n";
  small->AppendRaw(b401);
  auto body2 = bodyOf(small->String());
  ASSERT_EQ(body2.size(), 200u);  // 221 minus 21 trimmed
  auto lines = linesOf(small->String());
  EXPECT_TRUE(small->String().starts_with(omittedHeader(21)));
  EXPECT_EQ(body2.front(), "l202");

  // With room (400 lines exactly is not shortened; the first lines just get trimmed).
  auto exact = NewRunLog("j", SystemClock());
  std::string b400;
  for (int i = 1; i <= 400; ++i) b400 += "m" + std::to_string(i) + "\n";
  exact->AppendRaw(b400);
  EXPECT_EQ(exact->String().find("linhas omitidas …"), std::string::npos);
  // The count tells the two paths apart: 400 whole lines lose 200 to the trim, where a shortened
  // block would lose only 21.
  EXPECT_TRUE(exact->String().starts_with(omittedHeader(200)));
}

TEST(RunLog, TheShorteningMarkerSurvivesWhenImportantLinesFollow) {
  // The marker of a long block is an ordinary line: with only 40 important lines after it, it stays.
  auto log = NewRunLog("j", SystemClock());
  std::string block;
  for (int i = 1; i <= 410; ++i) block += "erro " + std::to_string(i) + "\n";
  log->AppendRaw(block);
  auto body = bodyOf(log->String());
  // 20 + 200 important lines, at most 40 kept; the marker is ordinary and stays.
  EXPECT_EQ(std::count(body.begin(), body.end(), "… 190 linhas omitidas …"), 1);
  // The marker for 410 - 220 = 190 lines, then the newest 40 important ones, erro 371 to erro 410.
  EXPECT_EQ(body.size(), 41u);
  EXPECT_EQ(body.back(), "erro 410");
}

TEST(RunLog, ImportantLinesAreKeptApart) {
  auto log = NewRunLog("j", SystemClock());
  // One more than the 40 important lines kept, and written first, so the 300 ordinary lines after
  // them would push them out if both shared one limit.
  for (int i = 1; i <= 41; ++i) log->AppendRaw("ERRO " + std::to_string(i));
  for (int i = 1; i <= 300; ++i) log->AppendRaw("ok " + std::to_string(i));
  auto body = bodyOf(log->String());
  EXPECT_EQ(std::count_if(body.begin(), body.end(), [](auto& l) { return l.starts_with("ERRO "); }), 40);
  EXPECT_EQ(std::find(body.begin(), body.end(), "ERRO 1"), body.end());
  EXPECT_NE(std::find(body.begin(), body.end(), "ERRO 2"), body.end());
  // One important line over 40 and 100 ordinary lines over 200: the header adds up both kinds.
  EXPECT_TRUE(log->String().starts_with(omittedHeader(1 + 100)));
  // Matching ignores case and also finds a word inside a longer line.
  for (const char* word : {"Warning: x", "AVISO", "Fatal", "exception", "unsuccessful", "FAILED"}) {
    EXPECT_TRUE(isImportantLogLine(word)) << word;
  }
  EXPECT_FALSE(isImportantLogLine("gbak:3 records written"));
}

TEST(RunLog, ProgressLinesCollapse) {
  struct Case {
    const char* name;
    std::function<void(RunLog&)> feed;
    std::vector<std::string> body;
    // Progress lines replaced by a newer one count as omitted; zero means the text has no header.
    size_t omitted;
  };
  const Case cases[] = {
      {"consecutive progress lines",
       [](RunLog& l) {
         // Names a table but gives no record count, so it is not progress and the next line does
         // not replace it.
         l.AppendRaw("gbak:    writing data for table ORDERS");
         l.AppendRaw("gbak:10000 records written");
         l.AppendRaw("gbak:20000 records written");
         l.AppendRaw("gbak: 30000 REGISTROS GRAVADOS");
       },
       {"gbak:    writing data for table ORDERS", "gbak: 30000 REGISTROS GRAVADOS"},
       2},
      {"a head line prevents the collapse",
       [](RunLog& l) {
         l.AppendRaw("gbak:10000 records written");
         // A head line between two progress lines keeps both, since replacing the first would lose
         // what stood before "meio".
         l.Line("meio");
         l.AppendRaw("gbak:20000 records written");
       },
       {"gbak:10000 records written", "meio", "gbak:20000 records written"},
       0},
      {"a progress line with erro is important and stays",
       [](RunLog& l) {
         l.AppendRaw("gbak:10 records restored");
         // An important line neither replaces the progress line before it nor is replaced by the
         // one after it.
         l.AppendRaw("gbak:20 records restored com erro");
         l.AppendRaw("gbak:30 records restored");
       },
       {"gbak:10 records restored", "gbak:20 records restored com erro", "gbak:30 records restored"},
       0},
      {"within one block",
       [](RunLog& l) { l.AppendRaw("1 records written\n2 records written\n3 registros restaurados\n"); },
       {"3 registros restaurados"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = NewRunLog("j", SystemClock());
    c.feed(*log);
    std::string s = log->String();
    EXPECT_EQ(bodyOf(s), c.body);
    if (c.omitted) {
      EXPECT_TRUE(s.starts_with(omittedHeader(c.omitted))) << s;
    } else {
      EXPECT_FALSE(s.starts_with("…"));
    }
  }
  // Case and surrounding spaces are ignored, but a record count is needed, and a word such as
  // "error" rules the line out.
  EXPECT_TRUE(isGbakProgress("  GBAK:  12 records written "));
  EXPECT_FALSE(isGbakProgress("gbak:12 records written with error"));
  EXPECT_FALSE(isGbakProgress("gbak:writing data"));
}

TEST(RunLog, HookIsThrottledForRawOutputButNotForHeadLines) {
  // The clock moves only through Advance, so the intervals below are exact. It starts at the
  // epoch, where the first notification must still go out.
  auto clock = std::make_shared<FakeClock>(SysTime{});
  auto log = NewRunLog("j", clock);
  std::vector<std::string> seen;
  log->SetHook([&](const std::string& t) { seen.push_back(t); });

  log->AppendRaw("a");  // first notification: nothing before it
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.back().ends_with("\na\n"));
  clock->Advance(100ms);
  log->AppendRaw("b");
  clock->Advance(300ms);
  // 400 ms after the last call is still too soon. The lines are stored all the same, and the next
  // call delivers b and c along with d.
  log->AppendRaw("c");
  EXPECT_EQ(seen.size(), 1u);
  clock->Advance(50ms);  // 450 ms after the last call
  log->AppendRaw("d");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.back().ends_with("\na\nb\nc\nd\n"));
  clock->Advance(1ms);
  log->Section("s");  // forced
  log->Line("x");     // forced
  // Both calls came with no time passing between them, so head lines skip the wait.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen.back().ends_with("--- s ---\nx\n"));
}

TEST(RunLog, HookRunsOutsideTheLockFromManyThreads) {
  auto log = NewRunLog("j", SystemClock());
  // Atomic because the hook runs on whichever of the four threads wrote the line.
  std::atomic<int> calls{0};
  // The hook reads the log again: it would deadlock if it were called with the lock held.
  log->SetHook([&](const std::string&) {
    (void)log->String();
    ++calls;
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the thread is already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log->AppendRaw("t" + std::to_string(t) + " " + std::to_string(i));
      log->Line("fim %d", t);
    });
  }
  // Destroying the jthreads joins them, so the counts below are read after the last write.
  threads.clear();
  // Only the four "fim" lines are sure to notify; how many raw lines do depends on real time.
  EXPECT_GE(calls.load(), 4);
  auto body = bodyOf(log->String());
  EXPECT_EQ(std::count_if(body.begin(), body.end(), [](auto& l) { return l.starts_with("fim "); }), 4);
  EXPECT_EQ(std::count_if(body.begin(), body.end(), [](auto& l) { return l.starts_with("t"); }), 200);
  // 4 * 500 = 2000 raw lines less the 200 kept; the "fim" lines belong to the head and are not
  // trimmed with them.
  EXPECT_TRUE(log->String().starts_with(omittedHeader(1800)));
}
