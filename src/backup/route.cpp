/*
 * Decides whether a backup goes through the server's service manager or over the network.
 * ChooseRoute reads the mode and, unless it is off, lets serverRoute check the host, the server's
 * account and the candidate folders in turn. The first folder that sharedFolder can prepare wins.
 * Reasons against the folders before it gather in refused, which ends up in the route or in the
 * error.
 */
#include "backup/route.h"

#include <filesystem>

#include "base/fspath.h"
#include "base/lower.h"

#include "base/strings.h"
#include "firebird/profile.h"
#include "platform/account.h"
#include "platform/file.h"
#include "platform/host.h"

namespace tarnwell::backup {

namespace fs = std::filesystem;

namespace {

// The folder shared with the server under root, or why there is none.
Result<std::string> sharedFolder(const std::string& root, const platform::Account& server) {
  // Both checks come before MakeSharedDir, so a root that fails either of them gets no folder.
  if (auto why = platform::WhyPrivateToThisProcess(root)) return Fail(Error(*why));
  if (auto why = platform::WhyAccountCannotReach(root, server)) return Fail(Error(*why));
  // The user id and the server's account are both in the name, so runs under different users do
  // not share a folder in the same root.
  std::string name = "tarnwell-" + std::to_string(platform::EffectiveUser()) + "-" + server.name;
  return platform::MakeSharedDir(UTF8Of(PathOf(root) / PathOf(name)), server);
}

// The service manager's route, or why it cannot be taken; refused collects why each folder would not do.
Result<GbakRoute> serverRoute(const config::FirebirdProfile& conn, const std::vector<std::string>& roots,
                              const std::string& pipeName, std::string& refused) {
  std::string host = TrimSpace(conn.host).empty() ? "localhost" : TrimSpace(conn.host);
  auto local = platform::IsThisMachine(host);
  if (!local) return Fail(local.error());
  if (!*local) return Failf("o servidor {} não é esta máquina", Quote(host));
  auto server = platform::LookupAccount(std::string(firebird::kServerAccount));
  if (!server) return Failf("a conta do servidor Firebird ({}) não existe nesta máquina", firebird::kServerAccount);
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    auto dir = sharedFolder(root, *server);
    if (dir) {
      // The pipe is only named here, not created.
      return GbakRoute{true, UTF8Of(PathOf(*dir) / PathOf(pipeName)), server->group,
                       "o servidor grava o .fbk por " + *dir, refused};
    }
    refused += (refused.empty() ? "" : "; ") + dir.error().Text();
  }
  return Fail(Error("nenhuma pasta que o servidor alcance"));
}

}  // namespace

Result<GbakRoute> ChooseRoute(const config::FirebirdProfile& conn, const std::string& mode,
                              const std::vector<std::string>& roots, const std::string& pipeName) {
  // Only "off" and "on" are told apart; "auto", an empty setting and other text take the server's
  // route if possible, else the network.
  std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "off") return NetworkRoute("service_manager: off");
  std::string refused;
  auto route = serverRoute(conn, roots, pipeName, refused);
  if (route) return route;
  if (m == "on") {
    // With no usable root given, refused is empty and the general reason stands alone.
    std::string why = route.error().Text() + (refused.empty() ? "" : ": " + refused);
    return Fail(Error(why).Wrap("backup pelo servidor (service_manager: on) impossível"));
  }
  // The route line stays one short sentence; the folders' reasons go on a line of their own.
  GbakRoute net = NetworkRoute(route.error().Text());
  net.passed_over = refused;
  return net;
}

bool ServerCouldNotWrite(std::string_view gbakOutput) {
  return ToLowerUnicode(gbakOutput).find("cannot open backup file") != std::string::npos;
}

}  // namespace tarnwell::backup
