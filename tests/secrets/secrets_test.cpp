#include <gtest/gtest.h>

#include "execwin/process.h"
#include "secrets/secrets.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::secrets;

namespace {

// The same behaviour is required of every backend; the Secret Service one runs against a real keyring.
class Backends : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "secret-service") {
      TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
      UseBackend(NewSecretServiceBackend());
    } else {
      UseBackend(std::make_shared<MemoryBackend>());
    }
    ref_ = "test/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           std::to_string(::getpid());
    ref_ = ref_.substr(0, ref_.find('/', 5)) + "/" + std::to_string(::getpid());
  }
  void TearDown() override {
    (void)Delete(ref_);
    UseBackend(nullptr);
  }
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

INSTANTIATE_TEST_SUITE_P(All, Backends, ::testing::Values("memory", "secret-service"));

TEST(SecretService, EntryFormSeenByAnotherClient) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
  UseBackend(NewSecretServiceBackend());
  std::string ref = "fb/prod-" + std::to_string(::getpid()) + "/password";
  ASSERT_TRUE(Set(ref, "s3cr3t"));
  // secret-tool looks the entry up by its attributes: target "tarnwell:" + reference, user = reference.
  auto out = execwin::Run(Context::Background(),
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

TEST(References, FormsAndAWSDefault) {
  EXPECT_EQ(FirebirdPasswordRef("prod"), "fb/prod/password");
  EXPECT_EQ(CloudAccessKeyRef("s3"), "cloud/s3/access_key");
  EXPECT_EQ(CloudSecretKeyRef("s3"), "cloud/s3/secret_key");
  EXPECT_EQ(ArchivePasswordRef("daily"), "job/daily/archive_password");
  EXPECT_TRUE(UsesAWSDefault(" AWS-Default ", "aws-default"));
  EXPECT_FALSE(UsesAWSDefault("aws-default", "cloud/s3/secret_key"));
}
