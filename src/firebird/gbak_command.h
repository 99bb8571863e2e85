// The gbak command lines. The password never goes into the arguments, where every local user can read
// it; gbak takes it from ISC_PASSWORD in its own environment, which only our user can read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "process/process.h"

namespace tarnwell::firebird {

inline constexpr std::string_view kPasswordEnv = "ISC_PASSWORD";

// -b, the job's switches, -user, -role when set, the connection string, the output .fbk. A gbak of
// version 4 or later (gbakMajor; 0 when unknown) also gets -par with `parallel` workers.
std::vector<std::string> BackupArgs(const config::FirebirdProfile& p, const config::GbakOptions& o,
                                    const std::string& fbkPath, int gbakMajor = 0, int parallel = 0);

// The same backup done by the server itself through its service manager (-se HOST/PORT:service_mgr): the
// server reads the database and writes fbkPath, a path on its own machine, as its own user.
// "host/port:service_mgr": the server's service manager, on the connection's host and port.
std::string ServiceAddress(const config::FirebirdProfile& p);
std::vector<std::string> ServiceBackupArgs(const config::FirebirdProfile& p, const config::GbakOptions& o,
                                           const std::string& fbkPath, int gbakMajor = 0, int parallel = 0);

// The major version in what `gbak -z` prints ("gbak version LI-V4.0.2.2816 Firebird 4.0"), or 0.
int ParseGbakMajor(std::string_view versionText);
// The major version of the gbak at gbakPath (`gbak -z`, at most 10 s and while ctx lasts), or 0 when it
// does not say. A version once read is kept for the path.
int GbakMajor(const Context& ctx, const std::string& gbakPath);
// The connection test: a metadata-only backup into a temporary file.
std::vector<std::string> TestArgs(const config::FirebirdProfile& p, const std::string& fbkPath);
// The restore test: -c -v -user into a new database.
std::vector<std::string> RestoreArgs(const config::FirebirdProfile& p, const std::string& fbkPath,
                                     const std::string& fdbPath);

// A hidden child running gbak with args, the password in its environment only.
process::Command GbakCommand(const std::string& gbakPath, std::vector<std::string> args,
                             const std::string& password);

}  // namespace tarnwell::firebird
