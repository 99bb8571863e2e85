// The stores of Windows: the Credential Manager, or the plain file when asked for by name. The Linux
// stores are refused by name rather than taken for unknown ones.
#include "base/strings.h"
#include "secrets/stores.h"

namespace tarnwell::secrets {

namespace {

Error linuxOnly(std::string_view name) {
  return Error::Format("o cofre {} só existe no Linux; no Windows use auto (o Gerenciador de Credenciais), "
                       "credential-manager ou file", name);
}

}  // namespace

std::shared_ptr<Backend> NewSystemdCredsBackend(std::string) {
  return NewUnavailableBackend(linuxOnly(kStoreSystemdCreds));
}

Status SecretServiceAvailable() { return Fail(linuxOnly(kStoreSecretService)); }
Status SystemdCredsUsable() { return Fail(linuxOnly(kStoreSystemdCreds)); }

const std::vector<std::string>& StoreNames() {
  static const std::vector<std::string> names{std::string(kStoreAuto), std::string(kStoreCredentialManager),
                                              std::string(kStoreFile)};
  return names;
}

Result<std::shared_ptr<Backend>> OpenStore(std::string_view name, const std::string& dataDir) {
  std::string n = ToLowerASCII(TrimSpace(name));
  if (n.empty() || n == kStoreAuto || n == kStoreCredentialManager) return NewCredentialManagerBackend();
  if (n == kStoreFile) return NewFileBackend(FileStoreDir(dataDir));
  if (n == kStoreSecretService || n == kStoreSystemdCreds) return Fail(linuxOnly(n));
  return Failf("cofre de senhas desconhecido: {} (use auto, credential-manager ou file)", Quote(name));
}

}  // namespace tarnwell::secrets
