// Secrets (passwords, keys, tokens) kept outside config.yaml, addressed by a reference text such as
// "fb/prod/password". Every entry lives under the service name "tarnwell".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tarnwell::secrets {

inline constexpr std::string_view kService = "tarnwell";
inline constexpr size_t kMaxSecretBytes = 2560;
inline constexpr std::string_view kNotFoundText = "secret not found in keyring";
// The kind of a missing entry; IsNotFound asks for it.
struct NotFound {};
Error NotFoundError();  // kNotFoundText, kind NotFound
inline constexpr std::string_view kAWSDefault = "aws-default";

// Reference forms the system assigns.
std::string FirebirdPasswordRef(const std::string& id);   // fb/%s/password
std::string CloudAccessKeyRef(const std::string& id);     // cloud/%s/access_key
std::string CloudSecretKeyRef(const std::string& id);     // cloud/%s/secret_key
std::string ArchivePasswordRef(const std::string& id);    // job/%s/archive_password
inline constexpr std::string_view kMailTokenRef = "mail/install_token";

// The raw store: one entry per target name ("tarnwell:" + reference), user name = reference.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Write(const std::string& target, const std::string& user, const std::string& value) = 0;
  // Fails with kNotFoundText when there is no entry.
  virtual Result<std::string> Read(const std::string& target) = 0;
  // Fails with kNotFoundText when there is no entry.
  virtual Status Remove(const std::string& target) = 0;
  // Where an entry goes, as a person reads it after "guardado" ("no Secret Service da sessão", …).
  virtual std::string Where() const { return ""; }
};

// The system's own store: the Secret Service on Linux, the Credential Manager on Windows.
std::shared_ptr<Backend> NewSystemBackend();
// The Secret Service (GNOME Keyring, KWallet) through libsecret. Linux only.
std::shared_ptr<Backend> NewSecretServiceBackend();
// The Windows Credential Manager: generic credentials kept for the user on this machine, label = target.
// Windows only.
std::shared_ptr<Backend> NewCredentialManagerBackend();

// An in-process store, for tests of other packages.
class MemoryBackend : public Backend {
 public:
  Status Write(const std::string& target, const std::string& user, const std::string& value) override;
  Result<std::string> Read(const std::string& target) override;
  Status Remove(const std::string& target) override;
  std::string Where() const override { return "na memória deste processo"; }
  std::map<std::string, std::string> Entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// The backend used by Set/Get/Delete; the system's own store unless replaced.
void UseBackend(std::shared_ptr<Backend> b);
std::shared_ptr<Backend> CurrentBackend();

Status Set(const std::string& ref, const std::string& value);
Result<std::string> Get(const std::string& ref);
Status Delete(const std::string& ref);

bool IsNotFound(const Error& e);
// True when both references name the AWS command-line login ("aws-default", any case, trimmed).
bool UsesAWSDefault(const std::string& accessRef, const std::string& secretRef);

}  // namespace tarnwell::secrets
