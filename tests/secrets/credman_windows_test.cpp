// The secrets in the Windows Credential Manager (under Wine, its own store), beyond the behaviour every
// store shares (secrets_test): the system's size limit and entries in the form other tools see.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincred.h>

#include "platform/credentials.h"
#include "secrets/secrets.h"
#include "secrets/stores.h"

using namespace tarnwell;
using namespace tarnwell::secrets;

namespace {

class CredentialManager : public ::testing::Test {
 protected:
  void SetUp() override {
    UseBackend(NewCredentialManagerBackend());
    ref_ = "test/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           std::to_string(GetCurrentProcessId());
  }
  void TearDown() override {
    (void)Delete(ref_);
    UseBackend(nullptr);
  }
  std::string ref_;
};

// Bytes go in and come out unchanged, up to the Credential Manager's own limit; above it nothing is
// written and the old value stays.
TEST_F(CredentialManager, BytesAndTheSizeLimit) {
  std::string binary("a\0b\n\r\t\xff\x80", 8);
  ASSERT_TRUE(Set(ref_, binary));
  EXPECT_EQ(Get(ref_).value_or("(error)"), binary);
  std::string max(platform::kMaxCredentialBytes, 'x');
  ASSERT_TRUE(Set(ref_, max));
  EXPECT_EQ(Get(ref_).value_or("(error)"), max);
  auto big = Set(ref_, std::string(kMaxSecretBytes + 1, 'y'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "data passed to Set was too big");
  EXPECT_EQ(Get(ref_).value_or("(error)"), max);
  // The platform's own check, for callers other than Set.
  auto direct = platform::WriteCredential(
      {.target = "tarnwell:" + ref_, .user = ref_, .label = "", .secret = std::string(platform::kMaxCredentialBytes + 1, 'z')});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), platform::kCredentialTooBigText);
  EXPECT_EQ(Get(ref_).value_or("(error)"), max);
}

// The entry as the system gives it back: target "tarnwell:" + reference, user = reference, label = target.
TEST_F(CredentialManager, EntryForm) {
  const std::string ascii = ref_;
  ref_ += "/ção";
  ASSERT_TRUE(Set(ref_, "s3cr3t"));
  auto c = platform::ReadCredential("tarnwell:" + ref_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->target, "tarnwell:" + ref_);
  EXPECT_EQ(c->user, ref_);
  EXPECT_EQ(c->label, "tarnwell:" + ref_);
  EXPECT_EQ(c->secret, "s3cr3t");
  // The same entry seen through the system's call itself.
  PCREDENTIALW raw = nullptr;
  std::wstring target = L"tarnwell:" + std::wstring(ascii.begin(), ascii.end()) + L"/ção";
  ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(raw->Persist, DWORD(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize), "s3cr3t");
  CredFree(raw);

  auto missing = platform::ReadCredential("tarnwell:no/such/" + ref_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsCredentialNotFound(missing.error()));
  auto notThere = platform::DeleteCredential("tarnwell:no/such/" + ref_);
  ASSERT_FALSE(notThere);
  EXPECT_TRUE(platform::IsCredentialNotFound(notThere.error()));
}

// "auto" and the store's own name open the Credential Manager; the Linux stores are refused by name.
TEST(WindowsStores, Choice) {
  const std::string dir = "C:\\tarnwell-test-data";
  EXPECT_EQ(StoreNames(), (std::vector<std::string>{"auto", "credential-manager", "file"}));
  for (const char* name : {"auto", "", " Credential-Manager "}) {
    auto store = OpenStore(name, dir);
    ASSERT_TRUE(store) << name << ": " << store.error().Text();
    const std::string ref = "test/choice/" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE((*store)->Write("tarnwell:" + ref, ref, "v"));
    auto c = platform::ReadCredential("tarnwell:" + ref);
    ASSERT_TRUE(c) << name << ": " << c.error().Text();
    EXPECT_EQ(c->secret, "v");
    ASSERT_TRUE((*store)->Remove("tarnwell:" + ref));
  }
  for (const char* name : {"secret-service", "systemd-creds"}) {
    auto store = OpenStore(name, dir);
    ASSERT_FALSE(store) << name;
    EXPECT_NE(store.error().Text().find("só existe no Linux"), std::string::npos) << store.error().Text();
  }
  auto unknown = OpenStore("cofre", dir);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("desconhecido"), std::string::npos);
  EXPECT_FALSE(SystemdCredsUsable());
}

}  // namespace
