/*
 * Composes AWS console addresses, an IAM policy and a list of steps from a bucket, a region and a
 * prefix. AWSSetup trims its input and fills in the defaults before it builds the parts that use
 * them, then stores the policy from s3BackupPolicy as indented text. to_json writes the result
 * with its members in a fixed order.
 */
#include "cloudhelp/cloudhelp.h"

#include "base/strings.h"

namespace tarnwell::cloudhelp {

namespace {

// Percent-encodes everything outside the unreserved set (a path segment or a query value).
std::string escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a UTF-8 "ç" becomes %C3%A7; unsigned char keeps c >> 4 within 0 to 15 as an
  // index.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Removes slashes at both ends only: "/db/daily/" becomes "db/daily", and "/" becomes empty.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

nlohmann::json s3BackupPolicy(const std::string& bucket, const std::string& prefix) {
  // nlohmann::json keeps object members sorted, which is the order the document is written in.
  nlohmann::json list = {{"Sid", "ListBackupPrefix"},
                         {"Effect", "Allow"},
                         {"Action", nlohmann::json::array({"s3:ListBucket"})},
                         {"Resource", "arn:aws:s3:::" + bucket}};
  // A listing is asked of the bucket as a whole, so this condition narrows it to requests under
  // the prefix.
  if (!prefix.empty()) list["Condition"] = {{"StringLike", {{"s3:prefix", prefix + "/*"}}}};
  nlohmann::json objects = {{"Sid", "ReadWriteBackupObjects"},
                            {"Effect", "Allow"},
                            {"Action",
                             {"s3:PutObject", "s3:GetObject", "s3:DeleteObject", "s3:HeadObject",
                              "s3:AbortMultipartUpload", "s3:ListMultipartUploadParts"}},
                            {"Resource", "arn:aws:s3:::" + bucket + "/" + prefix + "/*"}};
  return {{"Version", "2012-10-17"}, {"Statement", nlohmann::json::array({list, objects})}};
}

AWSSetupInfo AWSSetup(const std::string& bucketIn, const std::string& regionIn, const std::string& prefixIn) {
  std::string bucket = TrimSpace(bucketIn);
  std::string region = TrimSpace(regionIn);
  std::string prefix = trimSlashes(TrimSpace(prefixIn));
  if (region.empty()) region = "us-east-1";
  std::string console = "https://" + region + ".console.aws.amazon.com";
  std::string iam = console + "/iam/home?region=" + escape(region);

  AWSSetupInfo info;
  info.create_user_url = iam + "#/users/create";
  info.create_access_key_help = iam + "#/users";
  info.create_policy_url = iam + "#/policies/create";
  info.s3_console_url = console + "/s3/home?region=" + escape(region);
  // Without a bucket the address stays empty rather than pointing at a nameless one.
  if (!bucket.empty()) {
    info.s3_bucket_url =
        console + "/s3/buckets/" + escape(bucket) + "?region=" + escape(region) + "&tab=permissions";
  }
  info.docs_url = "https://docs.aws.amazon.com/IAM/latest/UserGuide/id_credentials_access-keys.html";
  info.iam_policy_json = s3BackupPolicy(bucket, prefix.empty() ? "firebird" : prefix).dump(2);
  info.steps = {
      "Crie um usuário IAM com acesso programático (Access key).",
      "Cole a política JSON gerada abaixo (ou use o stack CloudFormation, se disponível).",
      "Em Security credentials do usuário, crie Access key.",
      "Cole Access Key ID e Secret neste formulário e salve (keyring).",
  };
  return info;
}

void to_json(nlohmann::ordered_json& j, const AWSSetupInfo& i) {
  // ordered_json keeps the members as listed here, where plain json would sort them.
  j = nlohmann::ordered_json{{"create_user_url", i.create_user_url},
                             {"create_access_key_help", i.create_access_key_help},
                             {"create_policy_url", i.create_policy_url},
                             {"s3_console_url", i.s3_console_url},
                             {"s3_bucket_url", i.s3_bucket_url},
                             {"docs_url", i.docs_url},
                             {"iam_policy_json", i.iam_policy_json},
                             {"cloudformation_url", i.cloudformation_url},
                             {"steps", i.steps}};
}

}  // namespace tarnwell::cloudhelp
