// The control channel: lines both ways, a shut channel ends a read under way, and a peer that is neither
// this account nor root is turned away before anything is read from it.
#include "platform/control.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/testenv.h"

namespace tarnwell::platform {
namespace {

TEST(Control, LinesBothWaysAndNoneAfterTheServerGoes) {
  testenv::TempDir dir;
  const std::string path = dir.str() + "/control.sock";
  auto none = DialControl(path);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Find<NoListener>());

  std::atomic<int> served{0};
  auto server = ListenControl(path, [&](ControlConn& c) {
    for (auto l = c.ReadLine(); l; l = c.ReadLine()) (void)c.WriteLine("eco " + *l);
    served++;
  });
  ASSERT_TRUE(server) << server.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = DialControl(path);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->WriteLine("um"));
  ASSERT_TRUE((*c)->WriteLine(std::string(100000, 'x')));
  EXPECT_EQ(*(*c)->ReadLine(), "eco um");
  EXPECT_EQ(*(*c)->ReadLine(), "eco " + std::string(100000, 'x'));

  // A read blocked on another thread ends when the channel is shut.
  std::thread blocked([&] { EXPECT_FALSE((*c)->ReadLine()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*c)->Shut();
  blocked.join();

  // The server's end shuts the channels still open, waits for their handlers and takes its socket away.
  auto open = DialControl(path);
  ASSERT_TRUE(open);
  ASSERT_TRUE((*open)->WriteLine("dois"));
  EXPECT_EQ(*(*open)->ReadLine(), "eco dois");  // being served, its handler blocked on the next line
  server->reset();
  EXPECT_EQ(served.load(), 2);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE((*open)->ReadLine());
}

TEST(Control, APeerOfAnotherAccountIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to dial as another account";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testenv::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);  // the folder lets it in: only the peer check stands in its way
  const std::string path = dir.str() + "/control.sock";
  std::atomic<int> handled{0};
  auto server = ListenControl(path, [&](ControlConn& c) {
    handled++;
    (void)c.WriteLine("servido");
  });
  ASSERT_TRUE(server);
  ::chmod(path.c_str(), 0666);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    auto c = DialControl(path);
    if (!c) ::_exit(4);
    (void)(*c)->WriteLine("run daily");
    ::_exit((*c)->ReadLine() ? 1 : 0);  // nothing may come back
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace tarnwell::platform
