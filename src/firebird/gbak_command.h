// The gbak command lines. The password never goes into the arguments, where every local user can read
// it; gbak takes it from ISC_PASSWORD in its own environment, which only our user can read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "execwin/process.h"

namespace tarnwell::firebird {

inline constexpr std::string_view kPasswordEnv = "ISC_PASSWORD";

// -b, the job's switches, -user, -role when set, the connection string, the output .fbk.
std::vector<std::string> BackupArgs(const config::FirebirdProfile& p, const config::GbakOptions& o,
                                    const std::string& fbkPath);
// The connection test: a metadata-only backup into a temporary file.
std::vector<std::string> TestArgs(const config::FirebirdProfile& p, const std::string& fbkPath);
// The restore test: -c -v -user into a new database.
std::vector<std::string> RestoreArgs(const config::FirebirdProfile& p, const std::string& fbkPath,
                                     const std::string& fdbPath);

// A hidden child running gbak with args, the password in its environment only.
execwin::Command GbakCommand(const std::string& gbakPath, std::vector<std::string> args,
                             const std::string& password);

}  // namespace tarnwell::firebird
