// The Credential Manager backend: one generic credential per secret, target "tarnwell:" + reference,
// user name = reference, label = target. Values are stored as bytes, unchanged.
#include "platform/credentials.h"
#include "secrets/secrets.h"

namespace tarnwell::secrets {

namespace {

class CredentialManagerBackend : public Backend {
 public:
  std::string Where() const override { return "no Gerenciador de Credenciais do Windows"; }
  Status Write(const std::string& target, const std::string& user, const std::string& value) override {
    return platform::WriteCredential({.target = target, .user = user, .label = target, .secret = value});
  }

  Result<std::string> Read(const std::string& target) override {
    auto c = platform::ReadCredential(target);
    if (!c) return Fail(platform::IsCredentialNotFound(c.error()) ? NotFoundError() : c.error());
    return std::move(c->secret);
  }

  Status Remove(const std::string& target) override {
    auto st = platform::DeleteCredential(target);
    if (!st) return Fail(platform::IsCredentialNotFound(st.error()) ? NotFoundError() : st.error());
    return Ok();
  }
};

}  // namespace

std::shared_ptr<Backend> NewCredentialManagerBackend() { return std::make_shared<CredentialManagerBackend>(); }
std::shared_ptr<Backend> NewSystemBackend() { return NewCredentialManagerBackend(); }

}  // namespace tarnwell::secrets
