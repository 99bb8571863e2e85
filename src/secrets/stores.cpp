#include "secrets/stores.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "base/strings.h"

#include "platform/file.h"
#include "secrets/private_files.h"

namespace tarnwell::secrets {

// A folder only its owner can enter. Made when missing; root making it inside a folder of another user
// (the service's data folder) gives it to that user, who is the one to read it.
Status PrivateFolder(const std::string& dir) {
  auto st = platform::InfoNoFollow(dir);
  if (!st) {
    if (!platform::IsNotFound(st.error())) return Fail(st.error().Wrapf("stat {}", dir));
    (void)platform::MakeOwnDirPrivate(UTF8Of(PathOf(dir).parent_path()));
    if (auto made = platform::MakeDir(dir, 0700); !made && !platform::IsAlreadyExists(made.error())) {
      return Fail(made.error().Wrapf("mkdir {}", dir));
    }
    (void)platform::SetPerms(dir, 0700);
    if (platform::IsAdministrator()) {
      if (auto parent = platform::Info(UTF8Of(PathOf(dir).parent_path())); parent && parent->owner != 0) {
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

Status ReplaceFile(const std::string& dir, const std::string& name, const std::function<Status(const std::string&)>& write) {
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

namespace {

Error notFound() { return NotFoundError(); }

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
    if (auto st = PrivateFolder(dir_); !st) return st;
    // One writer at a time across processes: a lost update would lose a password.
    const std::string lockPath = dir_ + "/.lock";
    auto lock = platform::File::Open(lockPath, platform::File::Mode::ReadWriteCreate, 0600);
    if (!lock) return Fail(lock.error().Wrapf("open {}", lockPath));
    (void)lock->Lock();
    auto st = [&]() -> Status {
      auto all = load();
      if (!all) return Fail(all.error());
      if (auto c = change(*all); !c) return c;
      return ReplaceFile(dir_, "secrets.json", [&](const std::string& tmp) -> Status {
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

std::shared_ptr<Backend> NewFileBackend(std::string dir) { return std::make_shared<FileBackend>(std::move(dir)); }
std::shared_ptr<Backend> NewUnavailableBackend(Error err) { return std::make_shared<UnavailableBackend>(std::move(err)); }

std::string SystemdCredsDir(const std::string& dataDir) { return dataDir + "/secrets"; }
std::string FileStoreDir(const std::string& dataDir) { return dataDir + "/secret-file"; }

}  // namespace tarnwell::secrets
