// Where secrets live: the system's own store (the Secret Service on a Linux desktop, the Credential Manager
// on Windows), encrypted by systemd-creds on a Linux server, or one private file. The store is chosen by
// name; "auto" never settles for the plain file by itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secrets.h"

namespace tarnwell::secrets {

inline constexpr std::string_view kStoreAuto = "auto";
inline constexpr std::string_view kStoreSecretService = "secret-service";
inline constexpr std::string_view kStoreSystemdCreds = "systemd-creds";
inline constexpr std::string_view kStoreFile = "file";
inline constexpr std::string_view kStoreCredentialManager = "credential-manager";  // Windows

// Each secret a file encrypted by `systemd-creds encrypt` (the machine's credential key, and the TPM where
// there is one) in dir. Read from $CREDENTIALS_DIRECTORY when the service manager passed it in (a service
// with LoadCredentialEncrypted=ID:dir), else decrypted by `systemd-creds decrypt`, which needs root. The
// plain text goes through pipes only.
std::shared_ptr<Backend> NewSystemdCredsBackend(std::string dir);
// The file a secret of target ("tarnwell:REF") is kept in, and the credential id the service manager
// gives it when it loads the folder (LoadCredentialEncrypted=tarnwell:DIR): "tarnwell_" + the file name.
// The id is also the name sealed into the encrypted file, which the service manager checks.
std::string CredentialFile(std::string_view target);
std::string CredentialID(std::string_view target);
inline constexpr std::string_view kCredentialPrefix = "tarnwell";

// Every secret in one JSON file (0600) in dir (0700), owned by the user the program runs as: the
// protection of a .pgpass, no more.
std::shared_ptr<Backend> NewFileBackend(std::string dir);

// A store that answers every call with err: the chosen store cannot be used, and saying so beats falling
// back to another in silence.
std::shared_ptr<Backend> NewUnavailableBackend(Error err);

// Whether a Secret Service answers on the session bus (an error saying why not; always one on Windows).
Status SecretServiceAvailable();
// Whether systemd-creds can be used here: the tool exists, and either the service manager passed the
// credentials in or this process is root (an error on Windows).
Status SystemdCredsUsable();

// The folders of the stores inside a data folder.
std::string SystemdCredsDir(const std::string& dataDir);  // dataDir/secrets
std::string FileStoreDir(const std::string& dataDir);     // dataDir/secret-file

// The store named, for a data folder. "auto" (or empty): on Linux the Secret Service where one answers,
// else systemd-creds where it can be used, else an error naming the choices; on Windows the Credential
// Manager. A store of the other system is refused, saying so.
Result<std::shared_ptr<Backend>> OpenStore(std::string_view name, const std::string& dataDir);
// The names OpenStore opens on this system, for messages and flags.
const std::vector<std::string>& StoreNames();

}  // namespace tarnwell::secrets
