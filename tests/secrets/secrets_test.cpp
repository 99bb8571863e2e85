#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "process/process.h"
#include "platform/file.h"
#include "secrets/secrets.h"
#include "secrets/stores.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::secrets;

namespace {

// The same behaviour is required of every backend; the Secret Service one runs against a real keyring, the
// Credential Manager one against Wine's.
class Backends : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "file") {
      UseBackend(NewFileBackend(dir_.str() + "/secret-file"));
#ifdef _WIN32
    } else if (GetParam() == "credential-manager") {
      UseBackend(NewCredentialManagerBackend());
#else
    } else if (GetParam() == "secret-service") {
      TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
      UseBackend(NewSecretServiceBackend());
    } else if (GetParam() == "systemd-creds") {
      if (auto st = SystemdCredsUsable(); !st || ::geteuid() != 0) GTEST_SKIP() << "systemd-creds needs root here";
      UseBackend(NewSystemdCredsBackend(dir_.str() + "/secrets"));
#endif
    } else {
      UseBackend(std::make_shared<MemoryBackend>());
    }
    ref_ = "test/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           std::to_string(testenv::ProcessId());
    ref_ = ref_.substr(0, ref_.find('/', 5)) + "/" + std::to_string(testenv::ProcessId());
  }
  void TearDown() override {
    (void)Delete(ref_);
    UseBackend(nullptr);
  }
  testenv::TempDir dir_;
  std::string ref_;
};

}  // namespace

TEST_P(Backends, SetGetReplaceDelete) {
  ASSERT_TRUE(Set(ref_, "primeira"));
  ASSERT_TRUE(Set(ref_, "senha com acentuação ção ü 日本"));
  auto v = Get(ref_);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "senha com acentuação ção ü 日本");
  ASSERT_TRUE(Delete(ref_));
  auto gone = Get(ref_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "keyring get \"" + ref_ + "\": secret not found in keyring");
  EXPECT_TRUE(IsNotFound(gone.error()));
  auto again = Delete(ref_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "secret not found in keyring");
  EXPECT_TRUE(IsNotFound(again.error()));
}

TEST_P(Backends, SizeLimitKeepsTheOldValue) {
  std::string max(kMaxSecretBytes, 'x');
  ASSERT_TRUE(Set(ref_, max));
  EXPECT_EQ(*Get(ref_), max);
  auto big = Set(ref_, std::string(kMaxSecretBytes + 1, 'y'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "data passed to Set was too big");
  EXPECT_EQ(*Get(ref_), max);
  // Bytes are stored unchanged, including ones a C string would cut.
  std::string binary("a\0b\n\r\t", 6);
  ASSERT_TRUE(Set(ref_, binary));
  EXPECT_EQ(*Get(ref_), binary);
}

TEST_P(Backends, EmptyReferences) {
  EXPECT_EQ(Set("", "x").error().Text(), "secret ref is empty");
  EXPECT_EQ(Get("").error().Text(), "secret ref is empty");
  EXPECT_TRUE(Delete(""));
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(All, Backends, ::testing::Values("memory", "file", "credential-manager"),
#else
INSTANTIATE_TEST_SUITE_P(All, Backends, ::testing::Values("memory", "secret-service", "file", "systemd-creds"),
#endif
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// Folder modes, systemd-creds and the Secret Service are Linux matters.
#ifndef _WIN32
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// The plain file is private or not used at all; the encrypted files hold no plain text, and the service
// reads what the service manager handed it.
TEST(Stores, FoldersAndFilesArePrivate) {
  testenv::TempDir dir;
  const std::string secret = "senha-que-não-se-lê-" + std::to_string(::getpid());

  auto file = NewFileBackend(dir.str() + "/secret-file");
  ASSERT_TRUE(file->Write("tarnwell:fb/a/password", "fb/a/password", secret));
  EXPECT_EQ(modeOf(dir.str() + "/secret-file"), 0700u);
  const std::string path = dir.str() + "/secret-file/secrets.json";
  EXPECT_EQ(modeOf(path), 0600u);
  ::chmod(path.c_str(), 0644);
  auto open = file->Read("tarnwell:fb/a/password");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Text().find("não é privado"), std::string::npos) << open.error().Text();

  if (auto st = SystemdCredsUsable(); !st || ::geteuid() != 0) GTEST_SKIP() << "systemd-creds needs root here";
  auto creds = NewSystemdCredsBackend(dir.str() + "/secrets");
  ASSERT_TRUE(creds->Write("tarnwell:fb/a/password", "fb/a/password", secret));
  const std::string enc = dir.str() + "/secrets/" + CredentialFile("tarnwell:fb/a/password");
  EXPECT_EQ(CredentialFile("tarnwell:fb/a/password"), "fb%2Fa%2Fpassword");
  EXPECT_EQ(modeOf(dir.str() + "/secrets"), 0700u);
  EXPECT_EQ(modeOf(enc), 0600u);
  EXPECT_EQ(platform::ReadFile(enc).value_or("").find(secret), std::string::npos);
  // The name sealed in the file is the credential id the service manager will load it under.
  process::Output out;
  auto sealed = process::Run(Context::Background(),
                             {.path = "systemd-creds", .args = {"decrypt", "--name=" + CredentialID("tarnwell:fb/a/password"), enc, "-"}},
                             &out);
  ASSERT_TRUE(sealed) << out.err;
  EXPECT_EQ(sealed->out, secret);

  // Inside the service: the decrypted copy is read, and systemd-creds is not needed for it.
  testenv::TempDir passed;
  std::ofstream(passed.str() + "/" + CredentialID("tarnwell:fb/a/password")) << "entregue pelo systemd";
  testenv::ScopedEnv credsDir("CREDENTIALS_DIRECTORY", passed.str());
  testenv::ScopedEnv noTools("PATH", passed.str());
  auto v = creds->Read("tarnwell:fb/a/password");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "entregue pelo systemd");
}

// "auto" takes an encrypted store or says which to choose; it never settles for the plain file.
TEST(Stores, AutoNeverFallsToThePlainFile) {
  testenv::TempDir dir, emptyPath;
  // No session at all (a server): the probe does not even reach for a bus.
  testenv::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testenv::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  testenv::ScopedEnv noTools("PATH", emptyPath.str());
  testenv::ScopedEnv noCreds("CREDENTIALS_DIRECTORY", std::nullopt);
  auto store = OpenStore("auto", dir.str());
  ASSERT_FALSE(store);
  for (const char* named : {"--secret-store", "secret-service", "systemd-creds", "file"}) {
    EXPECT_NE(store.error().Text().find(named), std::string::npos) << store.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(FileStoreDir(dir.str())));
  auto unknown = OpenStore("cofre", dir.str());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("desconhecido"), std::string::npos);
  // Windows' store is named for what it is, not taken for an unknown one.
  auto windows = OpenStore("credential-manager", dir.str());
  ASSERT_FALSE(windows);
  EXPECT_NE(windows.error().Text().find("só existe no Windows"), std::string::npos) << windows.error().Text();
  // Asked for by name, the file store is there.
  EXPECT_TRUE(OpenStore("file", dir.str()));
}

TEST(SecretService, EntryFormSeenByAnotherClient) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
  UseBackend(NewSecretServiceBackend());
  std::string ref = "fb/prod-" + std::to_string(::getpid()) + "/password";
  ASSERT_TRUE(Set(ref, "s3cr3t"));
  // secret-tool looks the entry up by its attributes: target "tarnwell:" + reference, user = reference.
  auto out = process::Run(Context::Background(),
                          {.path = "secret-tool", .args = {"lookup", "target", "tarnwell:" + ref, "user", ref}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->out, "s3cr3t");
  (void)Delete(ref);
  UseBackend(nullptr);
}

TEST(SecretService, NoServiceSaysSoPlainly) {
  // A bus address where nothing listens stands for a session without a Secret Service.
  testenv::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwell-bus");
  testenv::ScopedEnv display("DISPLAY", std::nullopt);
  UseBackend(NewSecretServiceBackend());
  auto v = Get("fb/x/password");
  UseBackend(nullptr);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("secret store (Secret Service) is not available"), std::string::npos)
      << v.error().Text();
  EXPECT_FALSE(IsNotFound(v.error()));
}

#endif

TEST(References, FormsAndAWSDefault) {
  EXPECT_EQ(FirebirdPasswordRef("prod"), "fb/prod/password");
  EXPECT_EQ(CloudAccessKeyRef("s3"), "cloud/s3/access_key");
  EXPECT_EQ(CloudSecretKeyRef("s3"), "cloud/s3/secret_key");
  EXPECT_EQ(ArchivePasswordRef("daily"), "job/daily/archive_password");
  EXPECT_TRUE(UsesAWSDefault(" AWS-Default ", "aws-default"));
  EXPECT_FALSE(UsesAWSDefault("aws-default", "cloud/s3/secret_key"));
}
