/*
 * Tests the gbak runner from its parts upward: line splitting, the bounded log with its UTF-8 cut
 * and ring buffer, then runCmdStreaming on shell one-liners, and last GbakRunner on small scripts
 * that take gbak's place. No Firebird server is needed. The scripts write their arguments to a
 * file, which the test reads back to check the exact command line, while their output shows what
 * reaches the callback and the log once the password is masked.
 */
#include "backup/gbak_runner.h"
#include "backup/textcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "firebird/usererror.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::backup;
using namespace std::chrono_literals;

namespace {

// The lines streamLines hands on for input written in the given pieces.
std::vector<std::string> streamed(const std::vector<std::string>& pieces) {
  auto pipe = platform::MakePipe();
  EXPECT_TRUE(pipe);
  // Writing needs its own thread: a pipe holds a limited amount, so a long input written before
  // anyone reads would block for good.
  std::jthread writer([&] {
    for (const auto& p : pieces) EXPECT_TRUE(pipe->write.WriteAll(p));
    // Closing the write end gives the reader its end of input; without it streamLines would keep
    // waiting for more.
    EXPECT_TRUE(pipe->write.Close());
  });
  std::vector<std::string> lines;
  streamLines(pipe->read, [&](std::string_view l) { lines.emplace_back(l); });
  writer.join();
  return lines;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string script(const testenv::TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir.path() / name;
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p.string();
}

process::Command sh(const std::string& code) {
  return process::Command{.path = "/bin/sh", .args = {"-c", code}};
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(StreamLines, SplitsAtLineEndsAndLongLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const std::string x2000(2000, 'x');
  // CR and LF both end a line, empty lines are dropped, and a line may span several writes. Longer
  // lines are split every 800 bytes: 2000 gives 800, 800 and 400, while 1600 plus LF gives two
  // pieces and no empty third. In the "ç" case, "x" and 399 characters fill 799 bytes, so byte 800
  // is the first half of the next "ç" and the second piece opens with its other half.
  const Case cases[] = {
      {"CRLF gives no empty lines", {"a\r\nb\r\n"}, {"a", "b"}},
      {"lone CR, blank lines, last line without a break", {"a\rb\n\n\r\nc"}, {"a", "b", "c"}},
      {"line split across writes", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"2000 bytes in pieces of 800",
       {x2000},
       {std::string(800, 'x'), std::string(800, 'x'), std::string(400, 'x')}},
      {"exactly 1600 bytes then LF",
       {std::string(1600, 'y') + "\n"},
       {std::string(800, 'y'), std::string(800, 'y')}},
      // Pieces are raw bytes: one may end inside a two-byte character.
      {"piece ends inside a character",
       {"x" + repeat("ç", 450)},
       {"x" + repeat("ç", 399) + std::string("ç").substr(0, 1),
        std::string("ç").substr(1) + repeat("ç", 50)}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamed(c.pieces), c.want);
  }
}

TEST(StreamLines, LinesAcrossReadBuffers) {
  // Many lines of varying length, far more than one 4096-byte read.
  std::string all;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 1 to 1200, so some lines need splitting and some do not. For i = 30 it is 1
    // + 1110 = 1111 bytes, wanted as pieces of 800 and 311.
    std::string l(static_cast<size_t>(1 + (i * 37) % 1200), static_cast<char>('a' + i % 26));
    all += l + (i % 3 == 0 ? "\r\n" : "\n");
    // The count of 800 starts anew at each line; a short rest is never joined with the next line.
    for (size_t at = 0; at < l.size(); at += 800) want.push_back(l.substr(at, 800));
  }
  EXPECT_EQ(streamed({all}), want);
}

TEST(LimitedLog, KeepsHeadAndNewestBytes) {
  limitedLog empty;
  // An empty line leaves no trace, not even a line break.
  empty.add("");
  EXPECT_EQ(empty.String(), "");

  limitedLog small;
  small.add("a");
  small.add("b");
  // Breaks stand between lines only; the one after the last line is not returned.
  EXPECT_EQ(small.String(), "a\nb");

  limitedLog wide;
  wide.add(repeat("é", 450));  // 900 bytes: 400 whole characters kept
  EXPECT_EQ(wide.String(), repeat("é", 400) + "…");
  limitedLog cut;
  cut.add("x" + repeat("é", 450));  // byte 800 is inside a character
  EXPECT_EQ(cut.String(), "x" + repeat("é", 399) + "…");

  // 100 KiB in lines of 100 bytes.
  limitedLog big;
  std::string all;
  for (int i = 0; i < 1024; ++i) {
    // 99 digits and the line break make 100 bytes, and the differing numbers show exactly which
    // part was kept.
    std::string l = fmt::format("{:099d}", i);
    big.add(l);
    all += l + "\n";
  }
  ASSERT_EQ(all.size(), 102400u);
  std::string tail = all.substr(all.size() - 49152);
  // String() leaves out the final line break, so the expected tail loses it too.
  tail.pop_back();
  EXPECT_EQ(big.String(), all.substr(0, 8192) + "\n… saída intermediária omitida …\n" + tail);

  // The marker shows as soon as the head spilled, before the ring wraps.
  limitedLog spill;
  for (int i = 0; i < 11; ++i) spill.add(std::string(799, 'h'));  // 8800 bytes: 608 past the head
  spill.add("fim");
  std::string s = spill.String();
  EXPECT_EQ(s.find("\n… saída intermediária omitida …\n"), 8192u);
  EXPECT_TRUE(s.ends_with("h\nfim"));
  // Nothing is lost yet: 11 lines of 800 bytes with their breaks, 4 for "fim" and its break, plus
  // the marker, less the final break.
  EXPECT_EQ(s.size(), 11 * 800 + 4 + std::string("\n… saída intermediária omitida …\n").size() - 1);
}

// Found by the fuzz target: a long run of bytes that are not UTF-8 was cut back to nothing, so a line
// of binary output became a bare "…". At most one partial character is given up now.
TEST(CutUTF8, GivesUpAtMostOnePartialCharacter) {
  // in is cut to at most n bytes; want is the length that should remain.
  struct cut {
    std::string in;
    size_t n;
    size_t want;
  };
  const std::string smile = "\xF0\x9F\x98\x80";
  // In a long run of continuation bytes there is no character start near the limit to go back to,
  // so the limit itself stands: 16 of the 20 bytes stay. Input shorter than the limit is kept
  // whole.
  const cut cases[] = {
      {std::string(20, '\xbf'), 16, 16},
      {"abc" + std::string(20, '\x80'), 16, 16},
      {"x" + repeat("\xC3\xA9", 10), 8, 7},   // byte 8 starts no character: back to 7
      {"ab" + repeat(smile, 5), 8, 6},            // inside the second four-byte character
      {"abcd" + repeat(smile, 5), 8, 8},          // on a boundary
      {"a\xbf\xbf\xbf\xbf\xbf\xbf", 5, 5},
      {"short", 16, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUTF8(c.in, c.n).size(), c.want) << c.n;
  limitedLog binary;
  binary.add(std::string(900, '\x80'));
  EXPECT_EQ(binary.String(), std::string(800, '\x80') + "…");
}

TEST(RingBuf, WrapsAround) {
  ringBuf r;
  EXPECT_EQ(r.String(), "");
  r.write("abc");
  EXPECT_EQ(r.String(), "abc");
  EXPECT_FALSE(r.full);
  // Three bytes are already in, so this write ends exactly at the buffer's end: full is set and
  // pos is back at 0, though nothing has been overwritten.
  r.write(std::string(ringBuf::kSize - 3, '.'));
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.pos, 0u);
  // Overwrites "abc", the oldest bytes. String() must then begin at the oldest byte left, which
  // puts the dots first and "XYZ" last.
  r.write("XYZ");
  std::string s = r.String();
  EXPECT_EQ(s.size(), ringBuf::kSize);
  EXPECT_TRUE(s.ends_with(".XYZ"));
  EXPECT_EQ(r.buf.size(), ringBuf::kSize);
}

TEST(RunCmdStreaming, MasksBothStreamsAndKeepsTheOutput) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto res =
      runCmdStreaming(Context::Background(),
                      sh("echo 'out: pw and pw'; echo 'err: pw' >&2; printf 'tail-without-break'; exit 3"),
                      "pw", [&](std::string_view l) {
                        // Lines of both streams end up in one vector; the lock keeps it whole if
                        // they are delivered from different threads.
                        std::lock_guard lock(mu);
                        seen.emplace_back(l);
                      });
  ASSERT_TRUE(res.started);
  ASSERT_FALSE(res.wait);
  EXPECT_EQ(res.wait.error().Text(), "exit status 3");
  EXPECT_EQ(res.exitCode, 3);
  // stdout and stderr are separate pipes, so the order between their lines is not fixed; only the
  // set is compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"err: ***", "out: *** and ***", "tail-without-break"}));
  EXPECT_EQ(res.output.find("pw"), std::string::npos);
  EXPECT_NE(res.output.find("out: *** and ***"), std::string::npos);

  // A password of asterisks is replaced once per occurrence, and masking ends.
  auto stars = runCmdStreaming(Context::Background(), sh("echo 'a**b'"), "**", nullptr);
  EXPECT_TRUE(stars.wait);
  EXPECT_EQ(stars.output, "a***b");
}

TEST(RunCmdStreaming, CallbackSeesLinesWhileTheChildRuns) {
  testenv::TempDir dir;
  std::string flag = dir.str() + "/seen";
  // The child prints its second line only after the callback has seen the first: a runner that
  // delivered lines at the end would never finish (the deadline then fails the test).
  auto ctx = Context::Background().WithTimeout(20s);
  std::vector<std::string> seen;
  auto res =
      runCmdStreaming(ctx, sh("echo first; while [ ! -e " + flag + " ]; do sleep 0.01; done; echo second"),
                      "", [&](std::string_view l) {
                        seen.emplace_back(l);
                        // The temporary stream creates the flag file within this statement, which
                        // releases the child's waiting loop.
                        if (l == "first") std::ofstream(flag) << "x";
                      });
  EXPECT_TRUE(res.wait) << res.wait.error().Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(RunCmdStreaming, ManyLinesFromBothStreams) {
  // The first letter tells the stream, so a line lost or broken on either side shows in its own
  // counter. They are atomic for the same reason as the lock above.
  std::atomic<int> out{0}, err{0};
  auto res = runCmdStreaming(Context::Background(),
                             sh("i=0; while [ $i -lt 2000 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"),
                             "", [&](std::string_view l) { (l[0] == 'o' ? out : err)++; });
  EXPECT_TRUE(res.wait);
  EXPECT_EQ(out.load(), 2000);
  EXPECT_EQ(err.load(), 2000);
  // Head, newest bytes and 64 more for the marker bound the log, however much the child prints.
  EXPECT_LE(res.output.size(), 8192u + 49152u + 64u);
}

TEST(RunCmdStreaming, CancelAndStartFailure) {
  auto ctx = Context::Background().WithCancel();
  // The lambda holds its own copy of ctx, and cancelling through that copy must reach the runner.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto res = runCmdStreaming(ctx, sh("echo going; sleep 60"), "", nullptr);
  ASSERT_FALSE(res.wait);
  EXPECT_TRUE(res.started);
  // Killed by signal 9, reported the way a shell does: 137. What was printed before the kill stays
  // in the output.
  EXPECT_EQ(res.exitCode, 128 + 9);
  EXPECT_EQ(res.output, "going");

  auto missing =
      runCmdStreaming(Context::Background(), process::Command{.path = "/nonexistent/gbak"}, "", nullptr);
  // started tells a program that never ran from one that ran and failed; both leave an error in
  // wait.
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.wait);
  EXPECT_EQ(missing.output, "");
}

TEST(GbakRunner, ArgumentsEnvironmentAndOutcomes) {
  testenv::TempDir dir;
  std::string record = dir.str() + "/args";
  config::FirebirdProfile p;
  p.host = "db";
  p.port = 3051;
  // The spaces around the path are deliberate: the expected argument below has none.
  p.database = " /data/x.fdb ";
  p.user = "SYSDBA";
  // Writes one argument per line to the record, prints the password it finds in its environment,
  // and exits with GBAK_EXIT, or 0 when that is unset.
  p.gbak_path = script(dir, "gbak",
                       "printf '%s\\n' \"$@\" >" + record +
                           "; echo \"pw=$ISC_PASSWORD\"; "
                           "echo 'gbak:3 records written'; exit \"${GBAK_EXIT:-0}\"");
  std::vector<std::string> lines;
  GbakRunner r{p, "s3cr3t",
               config::GbakOptions{.verbose = true, .garbage = false, .ignore = false, .transportable = true},
               [&](std::string_view l) { lines.emplace_back(l); }};
  // Neither staging nor job exists yet; the runner has to create both before gbak starts.
  std::string out = dir.str() + "/staging/job/x.fbk";

  auto ok = r.Run(Context::Background(), out);
  ASSERT_TRUE(ok.err) << ok.err.error().Text();
  EXPECT_EQ(ok.exitCode, 0);
  // Options set to false add no switch, the target is host/port:path, and the output file comes
  // last.
  EXPECT_EQ(readFile(record), "-b\n-v\n-t\n-user\nSYSDBA\ndb/3051:/data/x.fdb\n" + out + "\n");
  EXPECT_EQ(ok.output, "pw=***\ngbak:3 records written");  // gbak got the password, the log did not
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.str() + "/staging/job"));

  r.Profile.role = "ADMIN";
  r.Options = {};
  {
    // The script inherits this variable; the inner scope limits it to the failing run.
    testenv::ScopedEnv code("GBAK_EXIT", "1");
    auto failed = r.Run(Context::Background(), out);
    EXPECT_EQ(readFile(record), "-b\n-user\nSYSDBA\n-role\nADMIN\ndb/3051:/data/x.fdb\n" + out + "\n");
    ASSERT_FALSE(failed.err);
    EXPECT_EQ(failed.exitCode, 1);
    // The one-line text quotes only the first output line, already masked, while Log further down
    // holds the whole output.
    EXPECT_EQ(
        failed.err.error().Text(),
        "Falha no gbak — pw=*** — Revise host, porta, caminho da base e senha. Veja o log técnico abaixo. "
        "(exit 1)");
    const firebird::UserError* ue = firebird::FindUserError(failed.err.error());
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->Title, "Falha no gbak");
    EXPECT_EQ(ue->Log, "pw=***\ngbak:3 records written");
  }
}

TEST(GbakRunner, FailuresBeforeAndAtStart) {
  testenv::TempDir dir;
  config::FirebirdProfile p;
  p.database = "x.fdb";
  p.user = "SYSDBA";

  p.gbak_path = dir.str() + "/missing";
  auto notFound = GbakRunner{p, "pw", {}, nullptr}.Run(Context::Background(), dir.str() + "/o.fbk");
  // -1 means no start was tried: the search for gbak, or here below the output folder, failed
  // first. A failed start gives 0 instead.
  EXPECT_EQ(notFound.exitCode, -1);
  EXPECT_EQ(notFound.output, "");
  ASSERT_FALSE(notFound.err);
  EXPECT_EQ(firebird::FindUserError(notFound.err.error())->Title, "gbak não encontrado");

  p.gbak_path = script(dir, "gbak", "exit 0");
  // A plain file where a folder is needed makes mkdir fail for any user, root included, which
  // missing permissions would not.
  std::ofstream(dir.str() + "/file") << "x";
  auto noFolder = GbakRunner{p, "pw", {}, nullptr}.Run(Context::Background(), dir.str() + "/file/sub/o.fbk");
  EXPECT_EQ(noFolder.exitCode, -1);
  ASSERT_FALSE(noFolder.err);
  EXPECT_EQ(noFolder.err.error().Text(), "mkdir " + dir.str() + "/file: not a directory");

  // A folder passes the search but cannot start: exit 0, the diagnosis without an exit suffix.
  p.gbak_path = dir.str();
  auto noStart = GbakRunner{p, "pw", {}, nullptr}.Run(Context::Background(), dir.str() + "/o.fbk");
  EXPECT_EQ(noStart.exitCode, 0);
  ASSERT_FALSE(noStart.err);
  EXPECT_EQ(noStart.err.error().Text(),
            "Falha no gbak — O gbak respondeu, mas a conexão/backup de teste falhou. — Revise host, porta, "
            "caminho da "
            "base e senha. Veja o log técnico abaixo.");

  // Cancelled: the killed child's code and the usual suffix.
  p.gbak_path = script(dir, "slow", "echo 'gbak:readied database'; sleep 60");
  auto ctx = Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto cancelled = GbakRunner{p, "pw", {}, nullptr}.Run(ctx, dir.str() + "/o.fbk");
  EXPECT_EQ(cancelled.exitCode, 137);
  ASSERT_FALSE(cancelled.err);
  EXPECT_TRUE(cancelled.err.error().Text().ends_with(" (exit 137)")) << cancelled.err.error().Text();
}

// A gbak of version 4 or later is given parallel workers, one per core; an older one never sees the switch.
TEST(GbakRunner, ParallelWorkersForFirebird4AndLater) {
  testenv::TempDir dir;
  config::FirebirdProfile p;
  p.database = "x.fdb";
  p.user = "SYSDBA";
  // Besides appending its arguments, the script creates an empty file named by its last argument,
  // the backup path: with five arguments, the eval turns into echo ${5}.
  p.gbak_path = script(dir, "gbak", "printf '%s\\n' \"$@\" >>" + dir.str() + "/args; : >\"$(eval echo \\${$#})\"");
  // hardware_concurrency may return 0 when the count is unknown; at least one worker is expected
  // then.
  const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  // One version on each side of the boundary at 4.
  for (int major : {3, 5}) {
    // The script appends, so the arguments of the run before must go first.
    std::filesystem::remove(dir.str() + "/args");
    auto r = GbakRunner{p, "pw", {}, nullptr, major}.Run(Context::Background(), dir.str() + "/o.fbk");
    ASSERT_TRUE(r.err) << r.err.error().Text();
    std::ifstream in(dir.str() + "/args");
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line break after the number makes the whole count match: with 8 cores, "-par" followed
    // by 80 would not pass.
    EXPECT_EQ(args.find("-par\n" + cores + "\n") != std::string::npos, major >= 4) << major << ": " << args;
  }
}
