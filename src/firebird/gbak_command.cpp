/*
 * Builds the command lines for gbak's backup, connection test and restore, and finds out which
 * major version a gbak has. The argument builders return only the arguments; GbakCommand joins
 * them with the program's path and puts the password into the environment, so it stays out of the
 * argument list, which other processes can often read. GbakMajor's answer is meant for the
 * gbakMajor parameter of the two backup builders.
 */
#include "firebird/gbak_command.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "firebird/profile.h"

#include <chrono>
#include <map>
#include <mutex>
#include <cctype>

namespace tarnwell::firebird {
namespace {

void addAuth(std::vector<std::string>& args, const config::FirebirdProfile& p, bool withRole) {
  args.insert(args.end(), {"-user", p.user});
  if (withRole && !p.role.empty()) args.insert(args.end(), {"-role", p.role});
}

}  // namespace

namespace {

std::vector<std::string> backupSwitches(const config::GbakOptions& o, int gbakMajor, int parallel) {
  std::vector<std::string> args{"-b"};
  if (o.verbose) args.push_back("-v");
  if (o.garbage) args.push_back("-g");
  if (o.ignore) args.push_back("-ig");
  if (o.transportable) args.push_back("-t");
  // Parallel workers arrived with Firebird 4; an older gbak refuses the switch. The job's own count wins.
  if (o.parallel > 0) parallel = int(o.parallel);
  // A major of 0, meaning unknown, also leaves the switch out. With major 4, a parallel of 4 and
  // the job's own count of 2, the result is "-par 2"; with major 3 there is none.
  if (gbakMajor >= 4 && parallel > 0) args.insert(args.end(), {"-par", std::to_string(parallel)});
  return args;
}

}  // namespace

std::vector<std::string> BackupArgs(const config::FirebirdProfile& p, const config::GbakOptions& o,
                                    const std::string& fbkPath, int gbakMajor, int parallel) {
  auto args = backupSwitches(o, gbakMajor, parallel);
  addAuth(args, p, true);
  args.push_back(DSN(p));
  args.push_back(fbkPath);
  return args;
}

// A blank host and port 0 give "localhost/3050:service_mgr".
std::string ServiceAddress(const config::FirebirdProfile& p) {
  std::string host = TrimSpace(p.host).empty() ? "localhost" : TrimSpace(p.host);
  int64_t port = p.port == 0 ? 3050 : p.port;
  return fmt::format("{}/{}:service_mgr", host, port);
}

// With -se the backup runs inside the server, so the database is given as a bare path or alias
// instead of a DSN, and fbkPath is a path on the server's machine.
std::vector<std::string> ServiceBackupArgs(const config::FirebirdProfile& p, const config::GbakOptions& o,
                                           const std::string& fbkPath, int gbakMajor, int parallel) {
  auto args = backupSwitches(o, gbakMajor, parallel);
  args.insert(args.end(), {"-se", ServiceAddress(p)});
  addAuth(args, p, true);
  args.push_back(TrimSpace(p.database));
  args.push_back(fbkPath);
  return args;
}

int ParseGbakMajor(std::string_view text) {
  // The digits before the first dot: after "XX-V" (or "-T" for a test build), else after "Firebird ".
  auto majorAt = [&](size_t i) {
    int n = 0;
    size_t j = i;
    while (j < text.size() && j - i < 3 && text[j] >= '0' && text[j] <= '9') n = n * 10 + (text[j++] - '0');
    // The number counts only when a dot follows: "LI-V4.0" gives 4, while "LI-V4" at the end of
    // the text gives 0, which callers read as unknown.
    return j > i && j < text.size() && text[j] == '.' ? n : 0;
  };
  for (size_t i = 0; i + 4 < text.size(); i++) {
    bool tag = std::isupper(static_cast<unsigned char>(text[i])) && std::isupper(static_cast<unsigned char>(text[i + 1])) &&
               text[i + 2] == '-' && (text[i + 3] == 'V' || text[i + 3] == 'T');
    if (tag) {
      if (int n = majorAt(i + 4)) return n;
    }
  }
  if (auto f = text.find("Firebird "); f != std::string_view::npos) return majorAt(f + 9);
  return 0;
}

int GbakMajor(const Context& ctx, const std::string& gbakPath) {
  static std::mutex mu;
  static std::map<std::string, int> known;
  {
    // The lock is released while gbak runs, so a slow probe does not hold up other paths. Two
    // threads may then probe the same path at once, and both store what they found.
    std::lock_guard lock(mu);
    if (auto it = known.find(gbakPath); it != known.end()) return it->second;
  }
  auto cmd = GbakCommand(gbakPath, {"-z"}, "");
  cmd.mergeStderr = true;
  process::Output out;
  (void)process::Run(ctx.WithTimeout(std::chrono::seconds(10)), cmd, &out);
  int major = ParseGbakMajor(out.out);
  // Only a known version is remembered, so a probe that failed or timed out is tried again on the
  // next call.
  if (major > 0) {
    std::lock_guard lock(mu);
    known[gbakPath] = major;
  }
  return major;
}

std::vector<std::string> TestArgs(const config::FirebirdProfile& p, const std::string& fbkPath) {
  std::vector<std::string> args{"-b", "-m"};
  addAuth(args, p, true);
  args.push_back(DSN(p));
  args.push_back(fbkPath);
  return args;
}

// The copy comes first and the database second, the reverse of a backup. fdbPath goes in as given,
// with no DSN built from p, so a target on a server must already carry its host.
std::vector<std::string> RestoreArgs(const config::FirebirdProfile& p, const std::string& fbkPath,
                                     const std::string& fdbPath) {
  std::vector<std::string> args{"-c", "-v"};
  addAuth(args, p, false);
  args.push_back(fbkPath);
  args.push_back(fdbPath);
  return args;
}

process::Command GbakCommand(const std::string& gbakPath, std::vector<std::string> args,
                             const std::string& password) {
  process::Command cmd;
  cmd.path = gbakPath;
  cmd.args = std::move(args);
  // Always set, even when empty, so an ISC_PASSWORD inherited from our own environment never leaks in.
  cmd.env[std::string(kPasswordEnv)] = password;
  process::HideConsole(cmd);
  return cmd;
}

}  // namespace tarnwell::firebird
