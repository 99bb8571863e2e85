#include "firebird/gbak_command.h"

#include "firebird/profile.h"

namespace tarnwell::firebird {
namespace {

void addAuth(std::vector<std::string>& args, const config::FirebirdProfile& p, bool withRole) {
  args.insert(args.end(), {"-user", p.user});
  if (withRole && !p.role.empty()) args.insert(args.end(), {"-role", p.role});
}

}  // namespace

std::vector<std::string> BackupArgs(const config::FirebirdProfile& p, const config::GbakOptions& o,
                                    const std::string& fbkPath) {
  std::vector<std::string> args{"-b"};
  if (o.verbose) args.push_back("-v");
  if (o.garbage) args.push_back("-g");
  if (o.ignore) args.push_back("-ig");
  if (o.transportable) args.push_back("-t");
  addAuth(args, p, true);
  args.push_back(DSN(p));
  args.push_back(fbkPath);
  return args;
}

std::vector<std::string> TestArgs(const config::FirebirdProfile& p, const std::string& fbkPath) {
  std::vector<std::string> args{"-b", "-m"};
  addAuth(args, p, true);
  args.push_back(DSN(p));
  args.push_back(fbkPath);
  return args;
}

std::vector<std::string> RestoreArgs(const config::FirebirdProfile& p, const std::string& fbkPath,
                                     const std::string& fdbPath) {
  std::vector<std::string> args{"-c", "-v"};
  addAuth(args, p, false);
  args.push_back(fbkPath);
  args.push_back(fdbPath);
  return args;
}

execwin::Command GbakCommand(const std::string& gbakPath, std::vector<std::string> args,
                             const std::string& password) {
  execwin::Command cmd;
  cmd.path = gbakPath;
  cmd.args = std::move(args);
  // Always set, even when empty, so an ISC_PASSWORD inherited from our own environment never leaks in.
  cmd.env[std::string(kPasswordEnv)] = password;
  execwin::HideConsole(cmd);
  return cmd;
}

}  // namespace tarnwell::firebird
