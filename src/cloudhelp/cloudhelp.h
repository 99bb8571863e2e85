// Help for setting up an Amazon S3 destination: console links, a least-privilege IAM policy and steps.
// Nothing here talks to AWS; it only composes addresses and text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnwell::cloudhelp {

struct AWSSetupInfo {
  std::string create_user_url;
  std::string create_access_key_help;
  std::string create_policy_url;
  std::string s3_console_url;
  std::string s3_bucket_url;  // empty without a bucket
  std::string docs_url;
  std::string iam_policy_json;
  std::string cloudformation_url;  // always empty
  std::vector<std::string> steps;
  bool operator==(const AWSSetupInfo&) const = default;
};

// Never fails: blank region means us-east-1, blank prefix means "firebird" in the policy.
AWSSetupInfo AWSSetup(const std::string& bucket, const std::string& region, const std::string& prefix);

// The policy document; its members sort alphabetically when encoded.
nlohmann::json s3BackupPolicy(const std::string& bucket, const std::string& prefix);

// Members in the documented order.
void to_json(nlohmann::ordered_json& j, const AWSSetupInfo& info);

}  // namespace tarnwell::cloudhelp
