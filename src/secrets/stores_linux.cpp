// The stores of Linux: the Secret Service where a session has one, systemd-creds on a server, the plain
// file when asked for by name.
#include <libsecret/secret.h>

#include <cstdlib>

#include "base/strings.h"
#include "process/process.h"
#include "platform/file.h"
#include "secrets/private_files.h"
#include "secrets/stores.h"

namespace tarnwell::secrets {

namespace {

// Unset and set-to-nothing both come back as empty text, so callers test only empty(). The null
// check is needed because a std::string cannot be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- systemd-creds

class SystemdCredsBackend : public Backend {
 public:
  explicit SystemdCredsBackend(std::string dir) : dir_(std::move(dir)) {}

  std::string Where() const override {
    return "cifrado pelo systemd-creds em " + dir_ + " (o serviço o lê por LoadCredentialEncrypted=)";
  }

  Status Write(const std::string& target, const std::string&, const std::string& value) override {
    // Checked before the folder is touched, so a refused caller leaves no new folder behind.
    if (auto st = usableForWriting(); !st) return st;
    // Root writes it and the service manager reads it as root: a folder made here stays root's.
    auto dir = PrivateFolder(dir_, FolderKeeper::Maker);
    if (!dir) return Fail(dir.error());
    // Write and Read both derive the id from the target, so the name sealed in is the name asked
    // for on decryption. For "tarnwell:fb/prod/password" the file is "fb%2Fprod%2Fpassword" and
    // the id "tarnwell_fb%2Fprod%2Fpassword".
    const std::string id = CredentialID(target);
    // The encryption runs while ReplaceFile holds a temporary file: if it fails, that file is
    // dropped and the secret saved earlier stays in place.
    return ReplaceFile(*dir, CredentialFile(target), [&](platform::File& f) -> Status {
      // The sealed form comes back through a pipe as well: systemd-creds opens nothing by name in a folder
      // another account may change.
      process::Command cmd{.path = "systemd-creds", .args = {"encrypt", "--name=" + id, "-", "-"}};
      // The value goes in on standard input, since arguments can be seen in the process list.
      cmd.input = value;
      process::Output out;
      auto r = process::Run(Context::Background(), cmd, &out);
      if (!r) return Fail(Error(TrimSpace(out.err)).Wrap("systemd-creds encrypt"));
      return f.WriteAll(r->out);
    });
  }

  Result<std::string> Read(const std::string& target) override {
    const std::string id = CredentialID(target);
    // What the service manager decrypted for this service at its start.
    if (auto passed = env("CREDENTIALS_DIRECTORY"); !passed.empty()) {
      // A handed copy is returned without a look at dir_, even when the file there is newer. If it
      // cannot be read, the search goes on to the encrypted file.
      if (auto v = platform::ReadFile(passed + "/" + id)) return *v;
    }
    const std::string file = dir_ + "/" + CredentialFile(target);
    // Root is left out even when the variable is set, because root can still decrypt the file
    // itself.
    const bool inService = !env("CREDENTIALS_DIRECTORY").empty() && !platform::IsAdministrator();
    if (auto found = platform::Info(file); !found) {
      if (platform::IsNotFound(found.error())) return Fail(NotFoundError());
      // The folder is root's: the service sees only what it was handed.
      if (inService) {
        // Tagged NotFound although the folder merely could not be looked into: a caller testing
        // for a missing entry sees one, while a person reads the hint to restart.
        return Fail(
            Error::Format("o segredo {} não foi entregue ao serviço; se foi gravado depois que o serviço "
                          "iniciou, reinicie-o (systemctl restart tarnwell-agent)",
                          Quote(target))
                .With(NotFound{}));
      }
      return Fail(found.error().Wrapf("access {}", file));
    }
    // Here the encrypted file exists but was not handed over. The error carries no NotFound kind,
    // since the entry is there and only this process cannot open it.
    if (inService) {
      return Failf("o segredo {} foi gravado depois que o serviço iniciou: reinicie-o (systemctl restart "
                   "tarnwell-agent)", Quote(target));
    }
    // In effect only root gets past this: another account reaches it only with
    // CREDENTIALS_DIRECTORY empty, and is then refused.
    if (auto st = SystemdCredsUsable(); !st) return Fail(st.error());
    // The last "-" sends the plain text to standard output, so it is never written to disk. The
    // name must equal the one given to encrypt, or the tool refuses the file.
    process::Command cmd{.path = "systemd-creds", .args = {"decrypt", "--name=" + id, file, "-"}};
    process::Output out;
    auto r = process::Run(Context::Background(), cmd, &out);
    if (!r) return Fail(Error(TrimSpace(out.err)).Wrapf("systemd-creds decrypt {}", file));
    return r->out;
  }

  // Through the folder's handle: a link put in the folder's place leads root nowhere.
  Status Remove(const std::string& target) override {
    const std::string name = CredentialFile(target);
    auto dir = platform::Dir::Open(dir_);
    // The error from opening the folder is folded into the same status, so a missing folder and a
    // missing file both end as NotFoundError.
    Status st = dir ? dir->Remove(name) : Status(Fail(dir.error()));
    if (!st) {
      if (platform::IsNotFound(st.error())) return Fail(NotFoundError());
      return Fail(st.error().Wrapf("remove {}", dir_ + "/" + name));
    }
    return Ok();
  }

 private:
  // The machine's credential key is root's: the service itself only reads what it was handed.
  Status usableForWriting() const {
    // Stricter than SystemdCredsUsable, which also accepts a process that was handed credentials:
    // that is enough to read but not to write.
    if (!platform::IsAdministrator()) {
      return Fail(Error("segredos do systemd-creds são gravados pelo root (sudo tarnwell secret set …); o serviço "
                        "os recebe ao iniciar"));
    }
    if (auto found = process::LookPath("systemd-creds"); !found) return Fail(found.error());
    return Ok();
  }
  std::string dir_;
};

}  // namespace

std::shared_ptr<Backend> NewSystemdCredsBackend(std::string dir) {
  return std::make_shared<SystemdCredsBackend>(std::move(dir));
}
// Asks the bus about the service's name and never calls the service itself. Success therefore
// means that it runs or can be started, not that its keyring is unlocked.
Status SecretServiceAvailable() {
  // Either variable is enough, because GLib looks for the bus socket under XDG_RUNTIME_DIR when no
  // address is set.
  if (env("DBUS_SESSION_BUS_ADDRESS").empty() && env("XDG_RUNTIME_DIR").empty()) {
    return Fail(Error("não há sessão D-Bus (DBUS_SESSION_BUS_ADDRESS)"));
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    // The message is copied before g_error_free releases the memory it points into.
    std::string text = err ? err->message : "sem conexão";
    if (err) g_error_free(err);
    return Fail(Error(text));
  }
  // Running now, or started by the bus on first use (a keyring that starts on demand).
  auto ask = [&](const char* method, GVariant* args, const GVariantType* type) -> GVariant* {
    // Gives null on any failure, as no error is collected. Each call waits at most 5000 ms, so the
    // two questions together may hold the caller for about ten seconds. The reply is checked
    // against type, which lets the callers unpack it with a fixed format. The caller must unref
    // the result.
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  };
  bool answers = false;
  if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    answers = owned;
    g_variant_unref(r);
  }
  if (!answers) {
    if (GVariant* r = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* it = nullptr;
      g_variant_get(r, "(as)", &it);
      const gchar* name = nullptr;
      // "&s" borrows each name from the reply, so nothing is freed per name, but r must outlive
      // the loop.
      while (g_variant_iter_loop(it, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") answers = true;
      }
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
  }
  // Drops only this function's reference to the shared connection. Every path after the connection
  // was obtained must come through here.
  g_object_unref(bus);
  if (!answers) return Fail(Error("nenhum Secret Service responde na sessão"));
  return Ok();
}

Status SystemdCredsUsable() {
  if (auto found = process::LookPath("systemd-creds"); !found) return Fail(Error("systemd-creds não está instalado"));
  if (!env("CREDENTIALS_DIRECTORY").empty() || platform::IsAdministrator()) return Ok();
  return Fail(Error("só o root e o serviço tarnwell-agent leem segredos do systemd-creds"));
}

const std::vector<std::string>& StoreNames() {
  static const std::vector<std::string> names{std::string(kStoreAuto), std::string(kStoreSecretService),
                                              std::string(kStoreSystemdCreds), std::string(kStoreFile)};
  return names;
}

// A store asked for by name is returned without testing that it works, so trouble shows at its
// first use. Only "auto" and empty text probe first. Case and outer spaces do not matter: " File "
// opens the file store.
Result<std::shared_ptr<Backend>> OpenStore(std::string_view name, const std::string& dataDir) {
  std::string n = ToLowerASCII(TrimSpace(name));
  if (n == kStoreSecretService) return NewSecretServiceBackend();
  if (n == kStoreSystemdCreds) return NewSystemdCredsBackend(SystemdCredsDir(dataDir));
  if (n == kStoreFile) return NewFileBackend(FileStoreDir(dataDir));
  if (n == kStoreCredentialManager) {
    return Failf("o cofre {} (Gerenciador de Credenciais) só existe no Windows; aqui use auto, secret-service, "
                 "systemd-creds ou file", n);
  }
  if (!n.empty() && n != kStoreAuto) {
    return Failf("cofre de senhas desconhecido: {} (use auto, secret-service, systemd-creds ou file)", Quote(name));
  }
  auto ss = SecretServiceAvailable();
  if (ss) return NewSecretServiceBackend();
  auto sc = SystemdCredsUsable();
  if (sc) return NewSystemdCredsBackend(SystemdCredsDir(dataDir));
  // Both probes have failed by now, so both statuses hold an error to quote. The plain file is
  // only suggested, as its lack of encryption must be the user's choice.
  return Failf("nenhum cofre de senhas disponível: o Secret Service não responde ({}) e o systemd-creds não pode "
               "ser usado ({}). Escolha um com --secret-store ou app.secret_store: secret-service, systemd-creds "
               "ou file (um arquivo 0600, sem criptografia)",
               ss.error().Text(), sc.error().Text());
}

}  // namespace tarnwell::secrets
