// The facilities behind backups written by the database server: whether a host is this machine, folders
// shared with another account, and the pipe that account writes into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/account.h"
#include "platform/fifo.h"
#include "platform/host.h"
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
  EXPECT_EQ(st.st_mode & 07777, 0770u);

  // A folder loosened since is tightened again; one of another user, or a link, is refused.
  ::chmod(shared.c_str(), 0777);
  ASSERT_TRUE(MakeSharedDir(shared, a));
  ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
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

  // No writer ever came (the server refused the login): Finish does not wait for one.
  auto idle = FifoReader::Start(pipe, out, ::getegid());
  ASSERT_TRUE(idle);
  auto none = (*idle)->Finish();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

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

}  // namespace
}  // namespace tarnwell::platform
