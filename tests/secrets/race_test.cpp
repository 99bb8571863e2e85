// Root saving secrets into a store folder another account owns (the service's data folder): that account
// may put anything where root's files go, and root's own files must not pay for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "secrets/stores.h"
#include "support/intruder.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::secrets;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwell:fb/corrida/password";

struct StoreCase {
  const char* name;
  const char* folder;  // inside the data folder
  std::function<std::shared_ptr<Backend>(const std::string&)> open;
  std::string temporary;  // the names of the save's temporary files, as swap_to_link takes them
};

std::vector<StoreCase> storeCases() {
  std::vector<StoreCase> cases{{"file", "secret-file", NewFileBackend, ".secrets.json.tmp*"}};
  if (SystemdCredsUsable()) {
    cases.push_back(
        {"systemd-creds", "secrets", NewSystemdCredsBackend, "." + CredentialFile(kTarget) + ".tmp*"});
  }
  return cases;
}

// The data folder as the service has it: its account's, 0700, and the store's folder already made by it.
std::string theirFolder(const testenv::TempDir& d, const testenv::Intruder& who, const std::string& name) {
  const std::string data = d.str() + "/data", dir = data + "/" + name;
  fs::create_directories(dir);
  for (const auto& p : {data, dir}) {
    EXPECT_EQ(::chown(p.c_str(), who.uid, who.gid), 0);
    ::chmod(p.c_str(), 0700);
  }
  return dir;
}

}  // namespace

// The account swaps the names of root's temporary files for links to a file of root's, racing each save:
// that file keeps its owner, mode and content, a save that says it worked can be read back, and what the
// saves left is the account's (the folder's owner) and private.
TEST(StoreFolderOfAnotherAccount, LinksInPlaceOfTheTemporaryFileAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the attack needs a second account: run as root";
  auto intruder = testenv::EnsureIntruder("firebird");
  ASSERT_TRUE(intruder);
  for (const auto& c : storeCases()) {
    SCOPED_TRACE(c.name);
    testenv::TempDir d;
    ::chmod(d.str().c_str(), 0755);
    const std::string bin = testenv::SwapperIn(d.str()), dir = theirFolder(d, *intruder, c.folder);
    testenv::Victim victim(d.str() + "/victim");
    auto store = c.open(dir);
    auto swapper = testenv::LinkSwapper::Start(*intruder, bin, dir, victim.path, {c.temporary});
    ASSERT_TRUE(swapper);
    const int rounds = std::string(c.name) == "file" ? 300 : 30;
    for (int i = 0; i < rounds; ++i) {
      const std::string value = "senha-" + std::to_string(i);
      if (store->Write(kTarget, "fb/corrida/password", value)) {
        auto back = store->Read(kTarget);
        EXPECT_EQ(back.value_or("(" + (back ? "" : back.error().Text()) + ")"), value) << "round " << i;
      }
      ASSERT_EQ(victim.Changed(), "") << "round " << i;
      // A link renamed into the store's place spoils the store, not root: put the store back for the next
      // round.
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_symlink() && e.path().filename().string().rfind(".swap-", 0) != 0) fs::remove(e.path());
      }
    }
    auto counts = swapper->Stop();
    EXPECT_GT(counts.swapped, 0) << "the attack never met a temporary file";
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (S_ISLNK(st.st_mode)) continue;
      EXPECT_EQ(st.st_uid, intruder->uid) << e.path();
      EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    }
  }
}

// A lock put in place as a link is refused, never opened through: neither a file of root's is taken nor a
// new one made where the link leads.
TEST(StoreFolderOfAnotherAccount, ALockThatIsALinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the attack needs a second account: run as root";
  auto intruder = testenv::EnsureIntruder("firebird");
  ASSERT_TRUE(intruder);
  testenv::TempDir d;
  ::chmod(d.str().c_str(), 0755);
  const std::string dir = theirFolder(d, *intruder, "secret-file"), closed = d.str() + "/closed";
  fs::create_directory(closed);
  ::chmod(closed.c_str(), 0700);
  testenv::Victim victim(d.str() + "/victim");
  struct Case {
    const char* name;
    std::string leadsTo;
  } cases[] = {{"a file of root's", victim.path}, {"a name root would make", closed + "/made-by-root"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = dir + "/.lock";
    fs::remove(lock);
    fs::create_symlink(c.leadsTo, lock);
    ASSERT_EQ(::lchown(lock.c_str(), intruder->uid, intruder->gid), 0);
    auto st = NewFileBackend(dir)->Write(kTarget, "fb/corrida/password", "senha");
    EXPECT_FALSE(st);
    EXPECT_EQ(victim.Changed(), "");
    EXPECT_FALSE(fs::exists(closed + "/made-by-root"));
    EXPECT_FALSE(fs::exists(dir + "/secrets.json"));
  }
}

// Root making a store's folder inside the data folder of another account: the plain file's folder goes to
// that account, who reads it as itself; the systemd-creds folder stays root's, as the service manager
// reads it as root. Either way the lock and the saved file are the folder's owner's, and private.
TEST(StoreFolderOfAnotherAccount, WhoKeepsTheFolderRootMakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder inside another account's needs root";
  auto intruder = testenv::EnsureIntruder("firebird");
  ASSERT_TRUE(intruder);
  for (const auto& c : storeCases()) {
    SCOPED_TRACE(c.name);
    testenv::TempDir d;
    const std::string data = d.str() + "/data", dir = data + "/" + c.folder;
    fs::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), intruder->uid, intruder->gid), 0);
    ASSERT_TRUE(c.open(dir)->Write(kTarget, "fb/corrida/password", "senha"));
    const uid_t keeper = std::string(c.name) == "file" ? intruder->uid : 0;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, keeper);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& e : fs::directory_iterator(dir)) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path();
      EXPECT_EQ(st.st_uid, keeper) << e.path();
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
    EXPECT_EQ(c.open(dir)->Read(kTarget).value_or(""), "senha");
  }
}
