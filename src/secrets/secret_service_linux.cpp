// The Secret Service backend over libsecret. Values are stored as bytes, unchanged.
#include <libsecret/secret.h>

#include "base/strings.h"
#include "secrets/secrets.h"

namespace tarnwell::secrets {

namespace {

// The attribute names must match those passed to the store, lookup and clear calls below, and the
// null name ends the list. The struct is static because callers receive a pointer to it.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.kelmora.tarnwell.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A session without a Secret Service, or with its keyring locked, gives one plain message.
Error fromGError(GError* err) {
  // Takes ownership of err: the message is copied before the error is freed, so callers must not
  // touch err afterwards. A null err is accepted.
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  static const char* unavailable[] = {"autolaunch", "locked", "org.freedesktop.secrets", "ServiceUnknown",
                                      "Could not connect", "No such interface", "prompt"};
  for (const char* u : unavailable) {
    if (text.find(u) != std::string::npos) {
      return Error(text).Wrap("the system secret store (Secret Service) is not available");
    }
  }
  return Error(text);
}

class SecretServiceBackend : public Backend {
 public:
  std::string Where() const override { return "no Secret Service da sessão (o chaveiro do usuário)"; }
  Status Write(const std::string& target, const std::string& user, const std::string& value) override {
    GError* err = nullptr;
    // The length is passed explicitly, so zero bytes inside the value survive. The reference is
    // dropped below whether or not the store succeeded.
    SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), v,
                                                    nullptr, &err, "target", target.c_str(), "user",
                                                    user.c_str(), nullptr);
    secret_value_unref(v);
    if (!ok) return Fail(fromGError(err));
    return Ok();
  }

  Result<std::string> Read(const std::string& target) override {
    GError* err = nullptr;
    // Looks up by target alone, so the caller need not know the user. Null without an error means
    // that nothing matched, which is why err is tested first and the two cases give different
    // failures.
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &err, "target", target.c_str(), nullptr);
    if (err) {
      if (v) secret_value_unref(v);
      return Fail(fromGError(err));
    }
    if (!v) return Fail(NotFoundError());
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    // Copied by length before the unref, which may free the buffer that data points to.
    std::string out(data ? data : "", len);
    secret_value_unref(v);
    return out;
  }

  Status Remove(const std::string& target) override {
    GError* err = nullptr;
    // False without an error means there was nothing to remove, reported as not found, the same as
    // in Read.
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "target", target.c_str(), nullptr);
    if (err) return Fail(fromGError(err));
    if (!removed) return Fail(NotFoundError());
    return Ok();
  }
};

}  // namespace

std::shared_ptr<Backend> NewSecretServiceBackend() { return std::make_shared<SecretServiceBackend>(); }
// The Windows source defines a function of the same name, so a build links just one of the two.
std::shared_ptr<Backend> NewSystemBackend() { return NewSecretServiceBackend(); }

}  // namespace tarnwell::secrets
