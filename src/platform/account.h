// Another account on this machine (the database server's), and folders shared with it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarnwell::platform {

struct Account {
  std::string name;
  std::uint32_t user = 0;
  std::uint32_t group = 0;  // its primary group
};

// The account by name from the system's user database; nullopt when there is none.
std::optional<Account> LookupAccount(const std::string& name);

// Whether the account may pass through every folder from the root down to and into dir (owner, group or
// others' permission bits, with the account's primary group). Nullopt when it may; else why not, naming the
// first folder that stops it.
std::optional<std::string> WhyAccountCannotReach(const std::string& dir, const Account& a);

// Root working on a folder another account owns (a service's data folder): the account this process
// should become to act there, so that nothing it writes is root's; nullopt when it is not root, or the
// folder is root's own or missing. Never on Windows.
std::optional<Account> OwnerToBecome(const std::string& dir);
// Becomes the account for good: its groups, group and user, with no way back to root; the cache folder
// it works in becomes one of its own (XDG_CACHE_HOME when the account's, else /var/cache/NAME, else
// fallbackCache), and root's session folders are forgotten.
Status BecomeAccount(const Account& a, const std::string& fallbackCache);

// A folder every account can pass through and in which each may make folders of its own.
std::string SharedTempDir();

// The folder the service manager made for this process to share with others (a unit's runtime folder,
// which outlives no run and is seen alike by every process on the machine); empty when there is none.
std::string ServiceRuntimeDir();

// Why other processes may not see what this one puts in dir: dir is a mount of this process's own view
// (a unit's private temporary folder), so a file made there is not where another process looks. Nullopt
// when nothing says so.
std::optional<std::string> WhyPrivateToThisProcess(const std::string& dir);

// The permissions of a shared folder: this user and the account's group, sticky so that the group's
// members cannot remove or replace what this user puts there.
inline constexpr unsigned kSharedDirPerms = 01770;

// dir (its parent must exist) made or checked as this user's folder shared with the account's group alone:
// a real folder owned by this user, group the account's, permissions kSharedDirPerms. Refused when another
// user owns it or it is a link; fails when this user may not give the folder to that group.
Result<std::string> MakeSharedDir(const std::string& dir, const Account& a);

}  // namespace tarnwell::platform
