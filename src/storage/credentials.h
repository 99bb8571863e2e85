// Where an S3 client's keys come from: the secret store (static keys) or the AWS CLI's signed-in session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace tarnwell::storage {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string source;
  bool can_expire = false;
  SysTime expires{};
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials c) : c_(std::move(c)) {}
  Result<Credentials> Retrieve(const Context&) override { return c_; }

 private:
  Credentials c_;
};

// Keeps what the provider gave until its expiry has passed (for ever when it has none). One retrieval at
// a time: concurrent callers wait for it and share its result.
class CredentialsCache final : public CredentialsProvider {
 public:
  using Clock = std::function<SysTime()>;
  explicit CredentialsCache(std::shared_ptr<CredentialsProvider> p, Clock now = nullptr);
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<CredentialsProvider> provider_;
  Clock now_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// Runs "aws configure export-credentials --format process" on every retrieval (use it behind a cache).
class cliCredentialsProvider final : public CredentialsProvider {
 public:
  Result<Credentials> Retrieve(const Context& ctx) override;
};

inline constexpr auto kAWSCLITimeout = std::chrono::seconds(20);

// The AWS CLI: "aws" (then "aws.exe") on PATH, else the installer's usual places.
Result<std::string> findAWSCLI();
// The JSON that the CLI prints for --format process.
Result<Credentials> parseAWSProcessCredentials(std::string_view out);

}  // namespace tarnwell::storage
