// Generic credentials in the system's own store (the Windows Credential Manager): one entry per target
// name, kept for this user on this machine, holding a user name, a label and a secret of bytes.
// Windows only for now; on Linux the secrets package talks to the Secret Service itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::platform {

// The most bytes one credential holds (CRED_MAX_CREDENTIAL_BLOB_SIZE, 5 × 512).
inline constexpr size_t kMaxCredentialBytes = 5 * 512;
// The words for a secret above that size: the same the Secret Service store gives for its limit.
inline constexpr std::string_view kCredentialTooBigText = "data passed to Set was too big";

struct Credential {
  std::string target;  // the entry's name, unique in the store
  std::string user;
  std::string label;   // shown by the system's credential manager (the entry's comment)
  std::string secret;  // bytes, unchanged
};

// The kind of a read or delete of a target with no entry.
struct CredentialNotFound {};
bool IsCredentialNotFound(const Error& e);

// Creates or replaces the entry of c.target. A secret above kMaxCredentialBytes is refused before
// anything is written.
Status WriteCredential(const Credential& c);
Result<Credential> ReadCredential(std::string_view target);
Status DeleteCredential(std::string_view target);

}  // namespace tarnwell::platform
