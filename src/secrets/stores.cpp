#include "secrets/stores.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "execwin/process.h"
#include "platform/file.h"

namespace tarnwell::secrets {

namespace fs = std::filesystem;

namespace {

Error notFound() { return NotFoundError(); }

// A folder only its owner can enter. Made when missing; root making it inside a folder of another user
// (the service's data folder) gives it to that user, who is the one to read it.
Status privateFolder(const std::string& dir) {
  auto st = platform::InfoNoFollow(dir);
  if (!st) {
    if (!platform::IsNotFound(st.error())) return Fail(st.error().Wrapf("stat {}", dir));
    std::error_code ec;
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (auto made = platform::MakeDir(dir, 0700); !made && !platform::IsAlreadyExists(made.error())) {
      return Fail(made.error().Wrapf("mkdir {}", dir));
    }
    (void)platform::SetPerms(dir, 0700);
    if (platform::IsAdministrator()) {
      if (auto parent = platform::Info(fs::path(dir).parent_path().string()); parent && parent->owner != 0) {
        if (auto own = platform::SetOwner(dir, parent->owner, parent->group); !own) {
          return Fail(own.error().Wrapf("chown {}", dir));
        }
      }
    }
    st = platform::InfoNoFollow(dir);
    if (!st) return Fail(st.error().Wrapf("stat {}", dir));
  }
  if (!st->is_dir) return Failf("{} não é uma pasta", Quote(dir));
  if (st->owner != platform::EffectiveUser() && !platform::IsAdministrator()) {
    return Failf("a pasta de segredos {} pertence a outro usuário (uid {})", Quote(dir), st->owner);
  }
  if ((st->perms & 077) != 0) {
    if (auto ch = platform::SetPerms(dir, 0700); !ch) return Fail(ch.error().Wrapf("chmod {}", dir));
  }
  return Ok();
}

// A file written in full under a temporary name, 0600, given to the folder's owner, then renamed.
Status replaceFile(const std::string& dir, const std::string& name, const std::function<Status(const std::string&)>& write) {
  const std::string tmp = dir + "/." + name + ".tmp";
  (void)platform::RemoveFile(tmp);
  if (auto st = write(tmp); !st) {
    (void)platform::RemoveFile(tmp);
    return st;
  }
  (void)platform::SetPerms(tmp, 0600);
  if (platform::IsAdministrator()) {
    if (auto d = platform::Info(dir); d && d->owner != 0) (void)platform::SetOwner(tmp, d->owner, d->group);
  }
  if (auto st = platform::Rename(tmp, dir + "/" + name); !st) {
    (void)platform::RemoveFile(tmp);
    return Fail(st.error().Wrapf("rename {}", dir + "/" + name));
  }
  return Ok();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- systemd-creds

class SystemdCredsBackend : public Backend {
 public:
  explicit SystemdCredsBackend(std::string dir) : dir_(std::move(dir)) {}

  Status Write(const std::string& target, const std::string&, const std::string& value) override {
    if (auto st = usableForWriting(); !st) return st;
    if (auto st = privateFolder(dir_); !st) return st;
    const std::string id = CredentialID(target);
    return replaceFile(dir_, CredentialFile(target), [&](const std::string& tmp) -> Status {
      execwin::Command cmd{.path = "systemd-creds", .args = {"encrypt", "--name=" + id, "-", tmp}};
      cmd.input = value;
      execwin::Output out;
      if (auto r = execwin::Run(Context::Background(), cmd, &out); !r) {
        return Fail(Error(TrimSpace(out.err)).Wrap("systemd-creds encrypt"));
      }
      return Ok();
    });
  }

  Result<std::string> Read(const std::string& target) override {
    const std::string id = CredentialID(target);
    // What the service manager decrypted for this service at its start.
    if (auto passed = env("CREDENTIALS_DIRECTORY"); !passed.empty()) {
      if (auto v = platform::ReadFile(passed + "/" + id)) return *v;
    }
    const std::string file = dir_ + "/" + CredentialFile(target);
    if (auto found = platform::Info(file); !found) {
      if (platform::IsNotFound(found.error())) return Fail(notFound());
      return Fail(found.error().Wrapf("access {}", file));
    }
    if (!env("CREDENTIALS_DIRECTORY").empty() && !platform::IsAdministrator()) {
      return Failf("o segredo {} foi gravado depois que o serviço iniciou: reinicie-o (systemctl restart "
                   "tarnwell-agent)", Quote(target));
    }
    if (auto st = SystemdCredsUsable(); !st) return Fail(st.error());
    execwin::Command cmd{.path = "systemd-creds", .args = {"decrypt", "--name=" + id, file, "-"}};
    execwin::Output out;
    auto r = execwin::Run(Context::Background(), cmd, &out);
    if (!r) return Fail(Error(TrimSpace(out.err)).Wrapf("systemd-creds decrypt {}", file));
    return r->out;
  }

  Status Remove(const std::string& target) override {
    const std::string file = dir_ + "/" + CredentialFile(target);
    if (auto st = platform::RemoveFile(file); !st) {
      if (platform::IsNotFound(st.error())) return Fail(notFound());
      return Fail(st.error().Wrapf("remove {}", file));
    }
    return Ok();
  }

 private:
  // The machine's credential key is root's: the service itself only reads what it was handed.
  Status usableForWriting() const {
    if (!platform::IsAdministrator()) {
      return Fail(Error("segredos do systemd-creds são gravados pelo root (sudo tarnwell secret set …); o serviço "
                        "os recebe ao iniciar"));
    }
    if (auto found = execwin::LookPath("systemd-creds"); !found) return Fail(found.error());
    return Ok();
  }
  std::string dir_;
};

// ---- one private file

class FileBackend : public Backend {
 public:
  explicit FileBackend(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/secrets.json") {}

  Status Write(const std::string& target, const std::string&, const std::string& value) override {
    return update([&](nlohmann::json& all) -> Status {
      all[target] = value;
      return Ok();
    });
  }

  Result<std::string> Read(const std::string& target) override {
    auto all = load();
    if (!all) return Fail(all.error());
    auto it = all->find(target);
    if (it == all->end() || !it->is_string()) return Fail(notFound());
    return it->get<std::string>();
  }

  Status Remove(const std::string& target) override {
    return update([&](nlohmann::json& all) -> Status {
      if (all.erase(target) == 0) return Fail(notFound());
      return Ok();
    });
  }

 private:
  Result<nlohmann::json> load() {
    auto st = platform::InfoNoFollow(path_);
    if (!st) {
      if (platform::IsNotFound(st.error())) return nlohmann::json::object();
      return Fail(st.error().Wrapf("stat {}", path_));
    }
    // Like ssh with its keys: a file others could read is not trusted to be private.
    const auto me = platform::EffectiveUser();
    if (!st->is_regular || (st->perms & 077) != 0 || (st->owner != me && !platform::IsAdministrator())) {
      return Failf("o arquivo de segredos {} não é privado (deve ser um arquivo 0600 do usuário {})", Quote(path_),
                   me);
    }
    auto text = platform::ReadFile(path_);
    if (!text) return Fail(text.error());
    try {
      auto j = nlohmann::json::parse(*text);
      if (!j.is_object()) return Failf("{}: não é um objeto JSON", path_);
      return j;
    } catch (const std::exception& e) {
      return Fail(Error(e.what()).Wrapf("read {}", path_));
    }
  }

  Status update(const std::function<Status(nlohmann::json&)>& change) {
    if (auto st = privateFolder(dir_); !st) return st;
    // One writer at a time across processes: a lost update would lose a password.
    const std::string lockPath = dir_ + "/.lock";
    auto lock = platform::File::Open(lockPath, platform::File::Mode::ReadWriteCreate, 0600);
    if (!lock) return Fail(lock.error().Wrapf("open {}", lockPath));
    (void)lock->Lock();
    auto st = [&]() -> Status {
      auto all = load();
      if (!all) return Fail(all.error());
      if (auto c = change(*all); !c) return c;
      return replaceFile(dir_, "secrets.json", [&](const std::string& tmp) -> Status {
        return platform::WriteFileAtomic(tmp, all->dump(2) + "\n", 0600);
      });
    }();
    return st;
  }

  std::string dir_, path_;
};

class UnavailableBackend : public Backend {
 public:
  explicit UnavailableBackend(Error err) : err_(std::move(err)) {}
  Status Write(const std::string&, const std::string&, const std::string&) override { return Fail(err_); }
  Result<std::string> Read(const std::string&) override { return Fail(err_); }
  Status Remove(const std::string&) override { return Fail(err_); }

 private:
  Error err_;
};

}  // namespace

std::string CredentialFile(std::string_view target) {
  // The reference's own characters where a file name and a credential id allow them; the rest as %XX.
  const std::string prefix = std::string(kService) + ":";
  if (target.starts_with(prefix)) target.remove_prefix(prefix.size());
  std::string out;
  for (unsigned char c : target) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (!out.empty() && out[0] == '.') out = "%2E" + out.substr(1);
  return out;
}

std::string CredentialID(std::string_view target) {
  return std::string(kCredentialPrefix) + "_" + CredentialFile(target);
}

std::shared_ptr<Backend> NewSystemdCredsBackend(std::string dir) {
  return std::make_shared<SystemdCredsBackend>(std::move(dir));
}
std::shared_ptr<Backend> NewFileBackend(std::string dir) { return std::make_shared<FileBackend>(std::move(dir)); }
std::shared_ptr<Backend> NewUnavailableBackend(Error err) { return std::make_shared<UnavailableBackend>(std::move(err)); }

Status SecretServiceAvailable() {
  if (env("DBUS_SESSION_BUS_ADDRESS").empty() && env("XDG_RUNTIME_DIR").empty()) {
    return Fail(Error("não há sessão D-Bus (DBUS_SESSION_BUS_ADDRESS)"));
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = err ? err->message : "sem conexão";
    if (err) g_error_free(err);
    return Fail(Error(text));
  }
  // Running now, or started by the bus on first use (a keyring that starts on demand).
  auto ask = [&](const char* method, GVariant* args, const GVariantType* type) -> GVariant* {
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
      while (g_variant_iter_loop(it, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") answers = true;
      }
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
  }
  g_object_unref(bus);
  if (!answers) return Fail(Error("nenhum Secret Service responde na sessão"));
  return Ok();
}

Status SystemdCredsUsable() {
  if (auto found = execwin::LookPath("systemd-creds"); !found) return Fail(Error("systemd-creds não está instalado"));
  if (!env("CREDENTIALS_DIRECTORY").empty() || platform::IsAdministrator()) return Ok();
  return Fail(Error("só o root e o serviço tarnwell-agent leem segredos do systemd-creds"));
}

std::string SystemdCredsDir(const std::string& dataDir) { return dataDir + "/secrets"; }
std::string FileStoreDir(const std::string& dataDir) { return dataDir + "/secret-file"; }

const std::vector<std::string>& StoreNames() {
  static const std::vector<std::string> names{std::string(kStoreAuto), std::string(kStoreSecretService),
                                              std::string(kStoreSystemdCreds), std::string(kStoreFile)};
  return names;
}

Result<std::shared_ptr<Backend>> OpenStore(std::string_view name, const std::string& dataDir) {
  std::string n = ToLowerASCII(TrimSpace(name));
  if (n == kStoreSecretService) return NewSecretServiceBackend();
  if (n == kStoreSystemdCreds) return NewSystemdCredsBackend(SystemdCredsDir(dataDir));
  if (n == kStoreFile) return NewFileBackend(FileStoreDir(dataDir));
  if (!n.empty() && n != kStoreAuto) {
    return Failf("cofre de senhas desconhecido: {} (use auto, secret-service, systemd-creds ou file)", Quote(name));
  }
  auto ss = SecretServiceAvailable();
  if (ss) return NewSecretServiceBackend();
  auto sc = SystemdCredsUsable();
  if (sc) return NewSystemdCredsBackend(SystemdCredsDir(dataDir));
  return Failf("nenhum cofre de senhas disponível: o Secret Service não responde ({}) e o systemd-creds não pode "
               "ser usado ({}). Escolha um com --secret-store ou app.secret_store: secret-service, systemd-creds "
               "ou file (um arquivo 0600, sem criptografia)",
               ss.error().Text(), sc.error().Text());
}

}  // namespace tarnwell::secrets
