/*
 * Obtains AWS keys from a signed-in AWS CLI and keeps them until they expire. A retrieval finds
 * the program, runs its export command under a time limit and parses the JSON it prints. The cache
 * sits in front of a provider and holds its lock during the whole retrieval, so waiting callers
 * find the fresh result instead of starting another. Failures are not kept, so the next call tries
 * again.
 */
#include "storage/credentials.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fspath.h"

#include "base/strings.h"
#include "process/process.h"
#include "platform/env.h"
#include "platform/file.h"


namespace tarnwell::storage {

namespace fs = std::filesystem;

CredentialsCache::CredentialsCache(std::shared_ptr<CredentialsProvider> p, Clock now)
    : provider_(std::move(p)), now_(now ? std::move(now) : [] { return SystemClock()->Now(); }) {}

Result<Credentials> CredentialsCache::Retrieve(const Context& ctx) {
  std::lock_guard lock(mu_);
  // The expiry instant itself counts as expired: with expires at 12:00:00, a call at 11:59:59 gets
  // the kept copy and one at 12:00:00 asks the provider.
  if (cached_ && (!cached_->can_expire || now_() < cached_->expires)) return *cached_;
  auto c = provider_->Retrieve(ctx);
  if (!c) return c;
  cached_ = *c;
  return c;
}

Result<std::string> findAWSCLI() {
  for (const char* name : {"aws", "aws.exe"}) {
    if (auto p = process::LookPath(name)) return *p;
  }
  auto regular = [](const fs::path& p) {
    auto st = platform::Info(UTF8Of(p));
    return st && st->is_regular;
  };
  std::vector<fs::path> candidates;
  if (auto v = platform::Getenv("LOCALAPPDATA"); !v.empty())
    candidates.push_back(PathOf(v) / "Programs" / "Amazon" / "AWSCLIV2" / "aws.exe");
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    candidates.push_back(PathOf(platform::Getenv(var)) / "Amazon" / "AWSCLIV2" / "aws.exe");
  }
  for (const auto& c : candidates) {
    if (regular(c)) return UTF8Of(c);
  }
  return Fail(Error("AWS CLI não encontrada. Instale a AWS CLI e faça login antes de testar o destino."));
}

Result<Credentials> parseAWSProcessCredentials(std::string_view out) {
  const Error invalid("resposta inválida da AWS CLI");
  // With exceptions turned off, bad JSON gives a discarded value, which the next line must test
  // before j is used.
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(invalid);
  Credentials c;
  c.source = "aws-cli";
  auto text = [&](const char* key, std::string& dst) {
    auto it = j.find(key);
    // Absent and null leave dst empty and pass; another type fails. So a numeric AccessKeyId is an
    // invalid reply, while a missing one leads to the login hint below.
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  std::string expiration;
  if (!text("AccessKeyId", c.access_key_id) || !text("SecretAccessKey", c.secret_access_key) ||
      !text("SessionToken", c.session_token) || !text("Expiration", expiration)) {
    return Fail(invalid);
  }
  // The zero time (year 1, outside what a time point holds) means "no expiry", as an absent member does.
  if (!expiration.empty() && !expiration.starts_with("0001-01-01T00:00:00")) {
    auto t = ParseRFC3339(expiration);
    if (!t) return Fail(invalid);
    c.can_expire = true;
    c.expires = *t;
  }
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail(Error("AWS CLI não devolveu credenciais. Rode aws login."));
  }
  return c;
}

Result<Credentials> cliCredentialsProvider::Retrieve(const Context& ctx) {
  auto cli = findAWSCLI();
  if (!cli) return Fail(cli.error());
  process::Command cmd;
  cmd.path = *cli;
  cmd.args = {"configure", "export-credentials", "--format", "process"};
  // The environment is passed on as it is: on a cloud server the CLI may take the instance's role.
  process::HideConsole(cmd);
  Context limited = ctx.WithTimeout(kAWSCLITimeout);
  auto out = process::Run(limited, std::move(cmd));
  if (!out) {
    Error cause = out.error();
    // When the time limit or the caller's context ended the run, that is reported as the cause in
    // place of the process's own error.
    if (auto st = limited.Err(); !st) cause = st.error();
    return Fail(cause.Wrap("AWS CLI sem sessão utilizável"));
  }
  return parseAWSProcessCredentials(out->out);
}

}  // namespace tarnwell::storage
