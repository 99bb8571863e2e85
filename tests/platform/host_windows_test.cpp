// This machine, this user and this program as Windows reports them.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <vector>

#include "platform/account.h"
#include "platform/autostart.h"
#include "platform/fifo.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/module.h"
#include "platform/user.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;

// Only numbers and the names the system knows locally: nothing here may ask a resolver on the network.
TEST(WindowsHost, ThisMachineIsToldByTheAddressesANameResolvesTo) {
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"localhost", true},    {"", true},
      {"  127.0.0.1 ", true}, {"127.8.9.10", true},
      {"::1", true},          {"::ffff:127.0.0.1", true},
      {"192.0.2.10", false},  {"198.51.100.7", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto r = IsThisMachine(c.host);
    ASSERT_TRUE(r) << c.host << ": " << r.error().Text();
    EXPECT_EQ(*r, c.local) << c.host;
  }
}

TEST(WindowsHost, NameAndPeakMemory) {
  EXPECT_FALSE(HostName().empty());
  // Memory touched here counts in the peak, and stays in it after it is given back.
  std::int64_t before = PeakMemoryBytes();
  EXPECT_GT(before, 0);
  constexpr size_t kBytes = 96 << 20;
  {
    std::vector<char> big(kBytes);
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i);
    EXPECT_GE(PeakMemoryBytes(), std::int64_t(kBytes));
  }
  EXPECT_GE(PeakMemoryBytes(), std::int64_t(kBytes));
}

TEST(WindowsUser, HomeAndProgramFolders) {
  std::string home = UserHomeDir();
  ASSERT_FALSE(home.empty());
  EXPECT_TRUE(Info(home)->is_dir) << home;

  auto exe = exePath();
  ASSERT_TRUE(exe);
  std::string dir = ProgramDir();
  EXPECT_EQ(fs::path(Widen(dir)) / fs::path(Widen(*exe)).filename(), fs::path(Widen(*exe)));
  EXPECT_TRUE(Info(dir)->is_dir);
}

TEST(WindowsModule, SymbolsOfALoadedModule) {
  auto found = LoadModuleSymbol("kernel32.dll", "GetTickCount64");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found,
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
  auto none = LoadModuleSymbol("kernel32.dll", "NoSuchFunctionHere");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto missing = LoadModuleSymbol(ProgramDir() + "\\no-such-module-ção.dll", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no-such-module-ção.dll"), std::string::npos)
      << missing.error().Text();
}

// The server's shared folder and pipe are not built for Windows: each says so instead of half-working.
TEST(WindowsAccount, TheServerRouteIsNotAvailableYet) {
  EXPECT_EQ(LookupAccount("firebird"), std::nullopt);
  Account a{"firebird", 1, 1};
  auto why = WhyAccountCannotReach(SharedTempDir(), a);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("Windows"), std::string::npos);
  auto shared = MakeSharedDir(SharedTempDir() + "\\x", a);
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().Text().find("Windows"), std::string::npos);
  EXPECT_TRUE(Info(SharedTempDir())->is_dir);
  std::string out = SharedTempDir() + "\\tarnwell-fifo-test.fbk";
  auto fifo = FifoReader::Start(SharedTempDir() + "\\p", out, 0);
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Text().find("Windows"), std::string::npos);
  EXPECT_FALSE(Exists(out)) << "nothing is made on the way";
}

}  // namespace
}  // namespace tarnwell::platform
