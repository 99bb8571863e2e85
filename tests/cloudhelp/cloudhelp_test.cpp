/*
 * Pins the text that AWSSetup builds from a bucket, a region and a prefix: console links, the IAM
 * policy and the steps for the user. The first test compares the complete answer for one input,
 * the second runs a table of inputs and parses the policy to check the parts that vary. The third
 * calls s3BackupPolicy directly with an empty prefix, a case AWSSetup does not pass on because it
 * puts a default prefix in its place.
 */
#include "cloudhelp/cloudhelp.h"

#include <gtest/gtest.h>

namespace tarnwell::cloudhelp {
namespace {

TEST(AWSSetup, TheWholeAnswer) {
  AWSSetupInfo info = AWSSetup(" meu-bucket ", " sa-east-1 ", " /backups/ ");
  const std::string iam = "https://sa-east-1.console.aws.amazon.com/iam/home?region=sa-east-1";
  EXPECT_EQ(info.create_user_url, iam + "#/users/create");
  EXPECT_EQ(info.create_access_key_help, iam + "#/users");
  EXPECT_EQ(info.create_policy_url, iam + "#/policies/create");
  EXPECT_EQ(info.s3_console_url, "https://sa-east-1.console.aws.amazon.com/s3/home?region=sa-east-1");
  EXPECT_EQ(
      info.s3_bucket_url,
      "https://sa-east-1.console.aws.amazon.com/s3/buckets/meu-bucket?region=sa-east-1&tab=permissions");
  EXPECT_EQ(info.docs_url,
            "https://docs.aws.amazon.com/IAM/latest/UserGuide/id_credentials_access-keys.html");
  EXPECT_EQ(info.cloudformation_url, "");
  // This compares raw text, so the two-space indent and the alphabetical key order count too.
  // There are two statements because s3:ListBucket applies to the bucket's ARN, while the object
  // actions apply to ARNs below it.
  EXPECT_EQ(info.iam_policy_json, R"({
  "Statement": [
    {
      "Action": [
        "s3:ListBucket"
      ],
      "Condition": {
        "StringLike": {
          "s3:prefix": "backups/*"
        }
      },
      "Effect": "Allow",
      "Resource": "arn:aws:s3:::meu-bucket",
      "Sid": "ListBackupPrefix"
    },
    {
      "Action": [
        "s3:PutObject",
        "s3:GetObject",
        "s3:DeleteObject",
        "s3:HeadObject",
        "s3:AbortMultipartUpload",
        "s3:ListMultipartUploadParts"
      ],
      "Effect": "Allow",
      "Resource": "arn:aws:s3:::meu-bucket/backups/*",
      "Sid": "ReadWriteBackupObjects"
    }
  ],
  "Version": "2012-10-17"
})");
  EXPECT_EQ(info.steps,
            (std::vector<std::string>{
                "Crie um usuário IAM com acesso programático (Access key).",
                "Cole a política JSON gerada abaixo (ou use o stack CloudFormation, se disponível).",
                "Em Security credentials do usuário, crie Access key.",
                "Cole Access Key ID e Secret neste formulário e salve (keyring).",
            }));
  // ordered_json keeps insertion order, so the key list shows the order in which the fields are
  // written. A plain nlohmann::json would sort the keys and hide a change.
  nlohmann::ordered_json j = info;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"create_user_url", "create_access_key_help", "create_policy_url",
                                            "s3_console_url", "s3_bucket_url", "docs_url", "iam_policy_json",
                                            "cloudformation_url", "steps"}));
}

TEST(AWSSetup, EdgeCases) {
  // An empty region becomes us-east-1, and a prefix that is empty or only slashes becomes
  // "firebird". In the last row the bucket is percent-encoded in the link, where ç turns into its
  // two UTF-8 bytes %C3%A7, but stays as typed in the ARNs.
  struct Case {
    std::string bucket, region, prefix;
    std::string consoleStart;
    std::string bucketURL;
    std::string condition;  // the s3:prefix value
    std::string listResource, objectResource;
  } cases[] = {
      {"b", "", "", "https://us-east-1.console.aws.amazon.com/iam/home?region=us-east-1",
       "https://us-east-1.console.aws.amazon.com/s3/buckets/b?region=us-east-1&tab=permissions", "firebird/*",
       "arn:aws:s3:::b", "arn:aws:s3:::b/firebird/*"},
      {"", "eu-west-1", "x", "https://eu-west-1.console.aws.amazon.com/iam/home?region=eu-west-1", "", "x/*",
       "arn:aws:s3:::", "arn:aws:s3:::/x/*"},
      {"", "", "", "https://us-east-1.console.aws.amazon.com/iam/home?region=us-east-1", "", "firebird/*",
       "arn:aws:s3:::", "arn:aws:s3:::/firebird/*"},
      {"b", "", "///", "https://us-east-1.console.aws.amazon.com", "", "firebird/*", "arn:aws:s3:::b",
       "arn:aws:s3:::b/firebird/*"},
      {"my bucket/ç", "", "a/b", "https://us-east-1.console.aws.amazon.com",
       "https://us-east-1.console.aws.amazon.com/s3/buckets/"
       "my%20bucket%2F%C3%A7?region=us-east-1&tab=permissions",
       "a/b/*", "arn:aws:s3:::my bucket/ç", "arn:aws:s3:::my bucket/ç/a/b/*"},
  };
  for (const auto& c : cases) {
    AWSSetupInfo info = AWSSetup(c.bucket, c.region, c.prefix);
    EXPECT_TRUE(info.create_user_url.starts_with(c.consoleStart)) << info.create_user_url;
    // An empty bucketURL has two meanings. With an empty bucket the link itself must be empty;
    // with a bucket given, as in the "///" row, the link is simply not checked.
    if (!c.bucketURL.empty() || c.bucket.empty()) {
      EXPECT_EQ(info.s3_bucket_url, c.bucketURL) << c.bucket;
    }
    auto policy = nlohmann::json::parse(info.iam_policy_json);
    EXPECT_EQ(policy["Statement"][0]["Condition"]["StringLike"]["s3:prefix"], c.condition) << c.prefix;
    EXPECT_EQ(policy["Statement"][0]["Resource"], c.listResource);
    EXPECT_EQ(policy["Statement"][1]["Resource"], c.objectResource);
  }
}

TEST(S3BackupPolicy, ConditionOnlyWithAPrefix) {
  auto with = s3BackupPolicy("b", "p");
  EXPECT_TRUE(with["Statement"][0].contains("Condition"));
  auto without = s3BackupPolicy("b", "");
  EXPECT_FALSE(without["Statement"][0].contains("Condition"));
  EXPECT_EQ(without["Statement"][1]["Resource"], "arn:aws:s3:::b//*");
  EXPECT_EQ(without["Version"], "2012-10-17");
}

}  // namespace
}  // namespace tarnwell::cloudhelp
