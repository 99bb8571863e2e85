// The facilities behind backups written by the database server: whether a host is this machine, folders
// shared with another account, and the pipe that account writes into.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/account.h"
#include "platform/fifo.h"
#include "platform/host.h"
#include "support/intruder.h"
#include "support/testenv.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;

// Only numbers and the names the system knows locally: nothing here may ask a resolver on the network.
TEST(Host, ThisMachineIsToldByTheAddressesANameResolvesTo) {
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"localhost", true},   {"", true},           {"  127.0.0.1 ", true}, {"127.8.9.10", true},
      {"::1", true},         {"::ffff:127.0.0.1", true},
      {"192.0.2.10", false}, {"198.51.100.7", false}, {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto r = IsThisMachine(c.host);
    ASSERT_TRUE(r) << c.host << ": " << r.error().Text();
    EXPECT_EQ(*r, c.local) << c.host;
  }
}

// An account that is neither this user nor the administrator: "nobody", in its own group for the test.
Account stranger() { return Account{"nobody", 65534, 65533}; }

TEST(SharedFolder, ReachIsJudgedFolderByFolder) {
  testenv::TempDir d;
  std::string open = d.str() + "/open", closed = d.str() + "/closed", group = d.str() + "/group";
  for (const auto& p : {open, closed, group}) fs::create_directories(p + "/inner");
  ::chmod(d.str().c_str(), 0755);
  ::chmod(open.c_str(), 0755);
  ::chmod(closed.c_str(), 0700);
  ::chmod(group.c_str(), 0710);
  const Account a = stranger();
  if (::geteuid() == 0) ASSERT_EQ(::chown(group.c_str(), 0, a.group), 0);

  EXPECT_EQ(WhyAccountCannotReach(open + "/inner", a), std::nullopt);
  auto why = WhyAccountCannotReach(closed + "/inner", a);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("não tem acesso à pasta " + closed), std::string::npos) << *why;
  if (::geteuid() == 0) EXPECT_EQ(WhyAccountCannotReach(group + "/inner", a), std::nullopt);
  EXPECT_TRUE(WhyAccountCannotReach("relative/path", a));
  // The administrator passes everywhere.
  EXPECT_EQ(WhyAccountCannotReach(closed + "/inner", Account{"root", 0, 0}), std::nullopt);
}

TEST(SharedFolder, OwnedHereGroupTheAccountsAndNothingForOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another group needs root or membership";
  testenv::TempDir d;
  const Account a = stranger();
  std::string shared = d.str() + "/shared";
  ::umask(022);
  auto made = MakeSharedDir(shared, a);
  ASSERT_TRUE(made) << made.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, a.group);
  EXPECT_EQ(st.st_mode & 07777, 01770u) << "sticky: the group's members cannot replace our pipe";

  // A folder loosened since is tightened again; one of another user, or a link, is refused.
  for (unsigned loose : {0777u, 0770u, 03777u}) {
    ::chmod(shared.c_str(), loose);
    ASSERT_TRUE(MakeSharedDir(shared, a));
    ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01770u) << std::oct << loose;
  }
  std::string theirs = d.str() + "/theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), a.user, a.group), 0);
  auto refused = MakeSharedDir(theirs, a);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("pertence a outro usuário"), std::string::npos);
  fs::create_directory_symlink(shared, d.str() + "/link");
  EXPECT_FALSE(MakeSharedDir(d.str() + "/link", a));
}

TEST(Fifo, CopiesWhatTheWriterSendsAndStopsItWhenAborted) {
  testenv::TempDir d;
  std::string pipe = d.str() + "/in.fbk", out = d.str() + "/out.fbk";
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 % 251);

  auto r = FifoReader::Start(pipe, out, ::getegid());
  ASSERT_TRUE(r) << r.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << data; });
  writer.join();
  auto n = (*r)->Finish();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, int64_t(data.size()));
  std::ifstream in(out, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == data);
  EXPECT_FALSE(fs::exists(pipe));
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once the reader is gone, the writer's next write fails instead of going on.
  auto cut = FifoReader::Start(pipe, out, ::getegid());
  ASSERT_TRUE(cut);
  std::atomic<bool> failed{false};
  std::thread w2([&] {
    int fd = ::open(pipe.c_str(), O_WRONLY);
    if (fd < 0) return;
    ::signal(SIGPIPE, SIG_IGN);
    std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 100000; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) {
        failed = errno == EPIPE;
        break;
      }
    }
    ::close(fd);
  });
  while ((*cut)->Bytes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*cut)->Abort();
  w2.join();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(fs::exists(pipe));
}

// Finish succeeds only with bytes: a writer that never came (the server refused the login) or one that
// opened the pipe and closed it without writing leaves no backup, and Finish says so without waiting.
TEST(Fifo, FinishFailsWhenNothingCameThrough) {
  testenv::TempDir d;
  const std::string pipe = d.str() + "/in.fbk", out = d.str() + "/out.fbk";
  struct Case {
    const char* name;
    std::optional<std::string> written;  // nullopt: no writer opens the pipe
  } cases[] = {{"no writer", std::nullopt},
               {"a writer that writes nothing", ""},
               {"a writer of one byte", "x"},
               {"a writer of a backup", std::string(200000, 'b')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FifoReader::Start(pipe, out, ::getegid());
    ASSERT_TRUE(r) << r.error().Text();
    if (c.written) {
      int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.written->data(), c.written->size()), ssize_t(c.written->size()));
      ::close(fd);
    }
    auto started = std::chrono::steady_clock::now();
    auto n = (*r)->Finish();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(pipe));
    if (c.written && !c.written->empty()) {
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, int64_t(c.written->size()));
      EXPECT_EQ(fs::file_size(out), c.written->size());
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().Text().find("o servidor não gravou nada no pipe do backup"), std::string::npos)
        << n.error().Text();
    const auto* nothing = n.error().Find<NothingWritten>();
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(nothing->opened, c.written.has_value());
  }
}

// A member of the server's group who puts a link to a file of ours in place of each pipe made in the
// shared folder gets nothing: the file keeps its owner, group and mode, and nothing of it is read. In the
// folder as made (sticky) the pipe cannot even be replaced; in one loosened since, the reader refuses what
// is not the pipe it made, or starts on the pipe it made.
TEST(Fifo, AMemberOfTheServersGroupCannotTurnThePipeOntoAnotherFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the attack needs a second account: run as root";
  auto intruder = testenv::EnsureIntruder("firebird");
  ASSERT_TRUE(intruder);
  const group* fb = ::getgrnam("firebird");
  ASSERT_NE(fb, nullptr);
  const Account server{"firebird", 0, fb->gr_gid};
  testenv::TempDir d;
  ::chmod(d.str().c_str(), 0755);
  const std::string bin = testenv::SwapperIn(d.str()), out = d.str() + "/out.fbk";
  testenv::Victim victim(d.str() + "/victim");

  struct Case {
    const char* name;
    unsigned loosenedTo;  // 0: as MakeSharedDir left it
  } cases[] = {{"as made", 0}, {"without the sticky bit", 0770}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shared = d.str() + "/shared-" + std::to_string(c.loosenedTo);
    ASSERT_TRUE(MakeSharedDir(shared, server));
    if (c.loosenedTo) {
      ASSERT_EQ(::chmod(shared.c_str(), c.loosenedTo), 0);
    }
    auto swapper = testenv::LinkSwapper::Start(*intruder, bin, shared, victim.path, {"in.fbk"});
    ASSERT_TRUE(swapper);
    int started = 0, squatted = 0;
    for (int i = 0; i < 300; ++i) {
      auto r = FifoReader::Start(shared + "/in.fbk", out, server.group);
      if (r) {
        ++started;
        (*r)->Abort();
      } else if (!c.loosenedTo) {
        // A link the attacker put at the free name after our pipe went: the start is refused, never led.
        EXPECT_TRUE(IsAlreadyExists(r.error())) << r.error().Text();
        ++squatted;
      }
      std::string changed = victim.Changed();
      if (changed.empty()) changed = fs::file_size(out) != 0 ? "read into the copy" : "";
      ASSERT_EQ(changed, "") << "iteration " << i;
    }
    auto counts = swapper->Stop();
    EXPECT_GT(counts.seen, 0) << "the attack never met the pipe";
    if (c.loosenedTo) {
      EXPECT_GT(counts.swapped, 0);
    } else {
      // Its links land only where no pipe of ours is left: a start either gets its own pipe or, when the
      // attacker took the name first, is refused.
      EXPECT_EQ(started + squatted, 300);
      EXPECT_GT(started, 0);
    }
  }
}

}  // namespace
}  // namespace tarnwell::platform
