// The database server writing a backup into a folder shared with its account is built for Linux only
// (an account's group and mode bits). On Windows the server runs as a service account reached through
// ACLs, which is not done yet: no account is found, so the route chooser takes the network and says why.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/account.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {
constexpr const char* kNotYet =
    "a pasta compartilhada com a conta do servidor ainda não está disponível no Windows";
}  // namespace

std::optional<Account> LookupAccount(const std::string&) {
  return std::nullopt;
}

std::optional<std::string> WhyAccountCannotReach(const std::string&, const Account&) {
  return std::string(kNotYet);
}

// The user's temporary folder, the one Windows gives every process of this user.
std::string SharedTempDir() {
  DWORD n = GetTempPathW(0, nullptr);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetTempPathW(n, buf.data());
  buf.resize(n);
  while (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
  return Narrow(buf);
}

std::string ServiceRuntimeDir() { return ""; }

std::optional<Account> OwnerToBecome(const std::string&) { return std::nullopt; }

Status BecomeAccount(const Account&, const std::string&) { return Fail(Error("trocar de conta não existe no Windows")); }

std::optional<std::string> WhyPrivateToThisProcess(const std::string&) { return std::nullopt; }

Result<std::string> MakeSharedDir(const std::string&, const Account&) {
  return Fail(Error(kNotYet));
}

}  // namespace tarnwell::platform
