// A real backup of the demo database through the runner, restored by gbak -c.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "backup/gbak_runner.h"
#include "firebird/gbak_command.h"
#include "firebird/usererror.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::backup;
using testenv::Env;

namespace {

// True while a child of ours named gbak is alive (not yet exited).
bool gbakChildRunning() {
  // Each process has a /proc/<pid>/stat line such as "812 (gbak) S 640 ...": id, name in
  // parentheses, state, parent id. Matching the parent against our own id keeps a gbak started by
  // anyone else out of the answer.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    // Not every entry in /proc is a process, and a process may end between listing and reading;
    // both are passed over.
    if (!std::getline(f, stat)) continue;
    // The name may itself hold spaces or parentheses, so it reaches from the first "(" to the last
    // ")".
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    // Two bytes past the ")" skip it and the space. If the scan fails, the zeros set above match
    // no parent.
    std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
    // State Z is a child that has exited but was not yet collected, so it does not count as
    // running.
    if (comm == "gbak" && ppid == ::getpid() && state != 'Z') return true;
  }
  return false;
}

}  // namespace

TEST(GbakServer, BackupThroughTheRunnerRestoresWithGbak) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
  testenv::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // A wrapper that records every argument list, then becomes the real gbak (same process).
  std::string record = dir.str() + "/args";
  auto wrapper = dir.path() / "gbak";
  std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" << record
                         << "\nexec /usr/bin/gbak \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);

  config::FirebirdProfile p;
  p.host = Env("TARNWELL_TEST_FB_HOST");
  // stoll throws on an empty string, so the port has to be set whenever the database is.
  p.port = std::stoll(Env("TARNWELL_TEST_FB_PORT"));
  p.database = Env("TARNWELL_TEST_FB_DATABASE");
  p.user = Env("TARNWELL_TEST_FB_USER");
  p.gbak_path = wrapper.string();
  std::string pw = Env("TARNWELL_TEST_FB_PASSWORD");

  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> whileRunning{0};
  GbakRunner runner{
      p, pw, config::GbakOptions{.verbose = true, .garbage = true, .ignore = false, .transportable = false},
      [&](std::string_view l) {
        // Counts the lines delivered while gbak still lives. The last ones may arrive after its
        // exit, so the check below asks for at least one, not for all.
        if (gbakChildRunning()) ++whileRunning;
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      }};
  // The staging folder does not exist yet; creating it is the runner's part.
  std::string fbk = dir.str() + "/staging/demo.fbk";
  auto res = runner.Run(Context::Background(), fbk);
  ASSERT_TRUE(res.err) << res.err.error().Text() << "\n" << res.output;
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_GT(std::filesystem::file_size(fbk), 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "gbak:    writing data for table ORDERS"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "gbak:3 records written"), lines.end());
  EXPECT_GT(whileRunning.load(), 0) << "every line arrived after gbak had ended";
  EXPECT_NE(res.output.find("gbak:closing file, committing, and finishing."), std::string::npos);

  // Restore with the password in the environment only (the embedded engine writes the file).
  std::string fdb = dir.str() + "/restored.fdb";
  // The restore goes through the same wrapper, so its arguments land in the record too and are
  // checked at the end.
  auto cmd = firebird::GbakCommand(wrapper.string(), firebird::RestoreArgs(p, fbk, fdb), pw);
  std::vector<std::string> restoreLines;
  auto restore = runCmdStreaming(Context::Background(), cmd, pw,
                                 [&](std::string_view l) { restoreLines.emplace_back(l); });
  ASSERT_TRUE(restore.wait) << restore.wait.error().Text() << "\n" << restore.output;
  EXPECT_TRUE(std::filesystem::exists(fdb));
  EXPECT_NE(std::find_if(restoreLines.begin(), restoreLines.end(),
                         [](auto& l) { return l.find("records restored") != std::string::npos; }),
            restoreLines.end());

  // The restored copy holds the demo rows.
  std::ofstream(dir.str() + "/q.sql") << "select count(*) from orders;\n";
  // The database is given as a bare path without a host, so isql opens the restored file itself,
  // again with the password in the environment only.
  auto q = process::Run(Context::Background(),
                        process::Command{.path = "isql-fb",
                                         .args = {"-q", "-user", p.user, "-i", dir.str() + "/q.sql", fdb},
                                         .env = {{"ISC_PASSWORD", pw}}});
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_NE(q->out.find("3"), std::string::npos) << q->out;

  // A restore through the server authenticates there: it works with the password in the environment
  // and fails with Firebird's own message without it.
  std::string served =
      (std::filesystem::path(p.database).parent_path() / ("restored-" + std::to_string(::getpid()) + ".fdb"))
          .string();
  // Has the form host/port:path, such as "db/3051:/data/restored-812.fdb". The process id in the
  // name keeps runs at the same time apart, and the file goes beside the demo database, in a
  // folder the server already uses.
  std::string servedDSN = p.host + "/" + std::to_string(p.port) + ":" + served;
  auto viaServer = runCmdStreaming(
      Context::Background(),
      firebird::GbakCommand(wrapper.string(), firebird::RestoreArgs(p, fbk, servedDSN), pw), pw, nullptr);
  EXPECT_TRUE(viaServer.wait) << viaServer.output;
  // Looks at the local file system, so the server has to share that folder with the test.
  EXPECT_TRUE(std::filesystem::exists(served));
  // Must go before the refused attempt: otherwise the last check, that no file was created, would
  // find this one.
  std::filesystem::remove(served);
  // The text to mask is empty here, so the output arrives unaltered for the search below.
  auto refused = runCmdStreaming(
      Context::Background(),
      firebird::GbakCommand(wrapper.string(), firebird::RestoreArgs(p, fbk, servedDSN), "wrong-password"), "",
      nullptr);
  EXPECT_FALSE(refused.wait);
  EXPECT_NE(refused.output.find("Your user name and password are not defined"), std::string::npos)
      << refused.output;
  EXPECT_FALSE(std::filesystem::exists(served));

  // No argument list held the password.
  std::ifstream f(record);
  // The wrapper appends, so this one text covers the backup and all the restores, the refused one
  // included.
  std::string args((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(args.find("-b\n-v\n-g\n-user\n"), std::string::npos) << args;
  EXPECT_NE(args.find("-c\n-v\n-user\n"), std::string::npos) << args;
  EXPECT_EQ(args.find(pw), std::string::npos);
  // The switch itself must be missing as well, not just the value.
  EXPECT_EQ(args.find("-password"), std::string::npos);
}

TEST(GbakServer, WrongPasswordGivesFirebirdsOwnMessage) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
  testenv::TempDir dir;
  config::FirebirdProfile p;
  p.host = Env("TARNWELL_TEST_FB_HOST");
  p.port = std::stoll(Env("TARNWELL_TEST_FB_PORT"));
  p.database = Env("TARNWELL_TEST_FB_DATABASE");
  p.user = Env("TARNWELL_TEST_FB_USER");
  auto res = GbakRunner{p, "wrong-password", {}, nullptr}.Run(Context::Background(), dir.str() + "/x.fbk");
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.exitCode, 1);
  // The raw output keeps Firebird's English words, while the user error below carries the
  // Portuguese message for the same failure.
  EXPECT_NE(res.output.find("Your user name and password are not defined"), std::string::npos) << res.output;
  const firebird::UserError* ue = firebird::FindUserError(res.err.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Title, "Falha no gbak");
  EXPECT_EQ(ue->Message, "Não foi possível autenticar no Firebird.");
  EXPECT_TRUE(res.err.error().Text().ends_with(" (exit 1)"));
}

TEST(GbakServer, DamagedBackupFailsInsteadOfWaitingForAnswer) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
  testenv::TempDir dir;
  config::FirebirdProfile p;
  p.host = Env("TARNWELL_TEST_FB_HOST");
  p.port = std::stoll(Env("TARNWELL_TEST_FB_PORT"));
  p.database = Env("TARNWELL_TEST_FB_DATABASE");
  p.user = Env("TARNWELL_TEST_FB_USER");
  std::string pw = Env("TARNWELL_TEST_FB_PASSWORD");
  std::string fbk = dir.str() + "/full.fbk";
  auto backup = GbakRunner{p, pw, {}, nullptr}.Run(Context::Background(), fbk);
  // Stops here if the backup failed; otherwise the restore below could fail for a reason other
  // than the cut.
  ASSERT_TRUE(backup.err) << backup.err.error().Text();

  // Cut the file short: gbak then asks on its terminal for another volume. With /dev/null as its input
  // it gives up at once instead of waiting for an answer that never comes.
  std::string cut = dir.str() + "/cut.fbk";
  std::filesystem::copy_file(fbk, cut);
  std::filesystem::resize_file(cut, 2000);
  // Turns an endless wait into a failing test after 60 seconds.
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto cmd =
      firebird::GbakCommand("/usr/bin/gbak", firebird::RestoreArgs(p, cut, dir.str() + "/cut.fdb"), pw);
  auto res = runCmdStreaming(ctx, cmd, pw, nullptr);
  ASSERT_FALSE(res.wait);
  // A child killed at the deadline would leave an error in wait too, so that alone proves little.
  // The context still open and exit code 1, not 137, show that gbak ended by itself.
  EXPECT_FALSE(ctx.Done()) << "gbak waited for an answer until the deadline";
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_NE(res.output.find("Backup incomplete"), std::string::npos) << res.output;
}
