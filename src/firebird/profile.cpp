/*
 * Turns a connection profile into the connection string, the gbak path and the password, and
 * splits a typed "host/port:path" back into its parts. The defaults, localhost and 3050, are
 * filled in when a profile is read and never written back, so DSN and SameServer must keep using
 * the same ones. Failed gbak and password lookups return UserErrors whose text is ready to show.
 */
#include "firebird/profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "process/process.h"
#include "firebird/usererror.h"
#include "platform/file.h"
#include "secrets/secrets.h"

namespace tarnwell::firebird {
namespace {

bool statOK(const std::string& path) {
  return platform::Info(path).has_value();
}

}  // namespace

// An empty host, port 0 and database " /data/a.fdb " give "localhost/3050:/data/a.fdb".
std::string DSN(const config::FirebirdProfile& p) {
  std::string host = p.host.empty() ? "localhost" : p.host;
  int64_t port = p.port == 0 ? 3050 : p.port;
  return fmt::format("{}/{}:{}", host, port, TrimSpace(p.database));
}

std::optional<ServerPath> ParseServerPath(std::string_view text) {
  // This copy has to outlive s, host and path, which are views into it; the result takes its own
  // strings at the end.
  const std::string trimmed = TrimSpace(text);
  std::string_view s = trimmed;
  // The first colon splits, so a drive letter after it stays in the path: "srv/3051:C:\data\a.fdb"
  // gives host "srv", port 3051 and path "C:\data\a.fdb".
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon + 1 >= s.size()) return std::nullopt;
  std::string_view host = s.substr(0, colon), path = s.substr(colon + 1);
  ServerPath out;
  if (auto slash = host.find('/'); slash != std::string_view::npos) {
    auto port = host.substr(slash + 1);
    host = host.substr(0, slash);
    // At most five digits reach stoll, so it can neither throw nor overflow; 99999 still passes
    // here and is refused by the range check below.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    out.port = std::stoll(std::string(port));
    if (out.port < 1 || out.port > 65535) return std::nullopt;
  }
  // One letter before the colon is a Windows drive, not a server.
  if (host.size() < 2) return std::nullopt;
  // A host with a space or another odd character means the text is no server form: "my dir:x"
  // yields nothing. The cast matters because isalnum is undefined for negative char values.
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return std::nullopt;
  }
  out.host = std::string(host);
  out.path = std::string(path);
  return out;
}

std::string DSN(const ServerPath& p) { return fmt::format("{}/{}:{}", p.host, p.port, p.path); }

bool SameServer(const config::FirebirdProfile& c, const ServerPath& p) {
  std::string host = c.host.empty() ? "localhost" : TrimSpace(c.host);
  int64_t port = c.port == 0 ? 3050 : c.port;
  return EqualFold(host, p.host) && port == p.port;
}

const std::vector<std::string>& defaultGbakPaths() {
  static const std::vector<std::string> paths{
      "C:\\Program Files\\Firebird\\Firebird_5_0\\gbak.exe",
      "C:\\Program Files\\Firebird\\Firebird_4_0\\gbak.exe",
      "C:\\Program Files\\Firebird\\Firebird_3_0\\gbak.exe",
      "C:\\Program Files (x86)\\Firebird\\Firebird_3_0\\gbak.exe",
      "/opt/firebird/bin/gbak",
      "/usr/lib/firebird/bin/gbak",
  };
  return paths;
}

Result<std::string> resolveGbakWith(const config::FirebirdProfile& p, const std::vector<std::string>& fixed) {
  if (!p.gbak_path.empty()) {
    // A configured path is final: if it does not exist the search ends with an error, so a
    // mistyped path is not hidden by some other gbak found on PATH.
    if (statOK(p.gbak_path)) return p.gbak_path;
    return Fail(
        NewUserError("gbak não encontrado", "Caminho configurado inválido: " + p.gbak_path,
                     "Informe o caminho completo do gbak.exe ou deixe em branco para detecção automática."));
  }
  for (const char* name : {"gbak", "gbak.exe"}) {
    if (auto found = process::LookPath(name)) return *found;
  }
  // The first existing entry wins, so the order of the list decides which of several installed
  // versions runs.
  for (const auto& path : fixed) {
    if (statOK(path)) return path;
  }
  return Fail(NewUserError("gbak não encontrado", "O utilitário de backup do Firebird não está no PATH.",
                           "Instale o Firebird Client ou informe o caminho do gbak na conexão."));
}

Result<std::string> ResolveGbak(const config::FirebirdProfile& p) {
  return resolveGbakWith(p, defaultGbakPaths());
}

Result<std::string> Password(const config::FirebirdProfile& p) {
  if (p.password_ref.empty()) {
    return Fail(NewUserError("Senha não configurada", "Salve a senha da conexão antes de testar.",
                             "Edite a conexão e preencha o campo Senha."));
  }
  auto pw = secrets::Get(p.password_ref);
  if (pw) return *pw;
  if (!secrets::IsNotFound(pw.error())) {
    // The store could not be read at all: saying there is no password would send the user to type it
    // again into a store that cannot keep it.
    return Fail(
        NewUserError("Cofre de senhas indisponível",
                     "Não foi possível ler a senha da conexão no cofre do sistema: " + pw.error().Text(),
                     "Verifique se o cofre de senhas do sistema está em execução e desbloqueado; a senha "
                     "salva continua lá.",
                     pw.error().Text(), pw.error().Text()));
  }
  // Reached only when the store answered that it holds no such entry, so asking for the password
  // again is the right hint.
  return Fail(
      NewUserError("Senha não configurada", "Não há senha salva no cofre do sistema para esta conexão.",
                   "Edite a conexão e informe a senha novamente.", pw.error().Text(), pw.error().Text()));
}

}  // namespace tarnwell::firebird
