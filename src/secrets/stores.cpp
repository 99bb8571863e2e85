#include "secrets/stores.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "base/strings.h"

#include "platform/file.h"
#include "secrets/private_files.h"

namespace tarnwell::secrets {

namespace fs = std::filesystem;

namespace {

// dir made (0700) when missing, with the folders above it; true when made here.
Result<bool> makeFolder(const std::string& dir) {
  auto made = platform::MakeDir(dir, 0700);
  if (!made && platform::IsNotFound(made.error())) {
    (void)platform::MakeOwnDirPrivate(UTF8Of(PathOf(dir).parent_path()));
    made = platform::MakeDir(dir, 0700);
  }
  if (made) return true;
  if (platform::IsAlreadyExists(made.error())) return false;
  return Fail(made.error().Wrapf("mkdir {}", dir));
}

// The folder's owner is the one a file root writes there is given to.
Status giveToFolderOwner(const platform::Dir& dir, platform::File& f) {
  if (!platform::IsAdministrator()) return Ok();
  auto d = dir.Info();
  if (!d) return Fail(d.error().Wrapf("stat {}", dir.Path()));
  if (d->owner == platform::EffectiveUser()) return Ok();
  return f.SetOwner(d->owner, d->group);
}

// The temporary file written, made private, given away and flushed, through its own handle.
Status fillTemporary(const platform::Dir& dir, platform::File& f, const std::string& path,
                     const std::function<Status(platform::File&)>& write) {
  if (auto st = write(f); !st) return st;
  if (auto st = f.SetPerms(0600); !st) return Fail(st.error().Wrapf("chmod {}", path));
  if (auto st = giveToFolderOwner(dir, f); !st) return Fail(st.error().Wrapf("chown {}", path));
  if (auto st = f.Sync(); !st) return Fail(st.error().Wrapf("sync {}", path));
  if (auto st = f.Close(); !st) return Fail(st.error().Wrapf("close {}", path));
  return Ok();
}

}  // namespace

Result<platform::Dir> PrivateFolder(const std::string& dir, FolderKeeper keeper) {
  auto made = makeFolder(dir);
  if (!made) return Fail(made.error());
  auto d = platform::Dir::Open(dir);
  if (!d) {
    if (auto i = platform::InfoNoFollow(dir); i && !i->is_dir) return Failf("{} não é uma pasta", Quote(dir));
    return Fail(d.error().Wrapf("open {}", dir));
  }
  auto st = d->Info();
  if (!st) return Fail(st.error().Wrapf("stat {}", dir));
  const auto me = platform::EffectiveUser();
  // Another folder put at the name between making it and opening it is not the one made.
  if (*made && st->owner != me) return Failf("a pasta de segredos {} foi trocada por outra", Quote(dir));
  if (*made && keeper == FolderKeeper::ParentOwner && platform::IsAdministrator()) {
    if (auto parent = platform::Info(UTF8Of(PathOf(dir).parent_path())); parent && parent->owner != me) {
      if (auto own = d->SetOwner(parent->owner, parent->group); !own) {
        return Fail(own.error().Wrapf("chown {}", dir));
      }
      st->owner = parent->owner;
    }
  }
  if (st->owner != me && !platform::IsAdministrator()) {
    return Failf("a pasta de segredos {} pertence a outro usuário (uid {})", Quote(dir), st->owner);
  }
  if (*made || (st->perms & 077) != 0) {
    if (auto ch = d->SetPerms(0700); !ch) return Fail(ch.error().Wrapf("chmod {}", dir));
  }
  return d;
}

// Made exclusively and never through a link: whatever the folder's owner put at the temporary name is
// removed or refused, and a name swapped after it was made leaves the file written unreached by path. What
// the rename put in place must be that file, or the save did not happen.
Status ReplaceFile(const platform::Dir& dir, const std::string& name,
                   const std::function<Status(platform::File&)>& write) {
  const std::string tmp = "." + name + ".tmp", path = dir.PathOf(tmp);
  (void)dir.Remove(tmp);  // left by a save that was stopped
  auto f = dir.OpenFile(tmp, platform::File::Mode::CreateNew, 0600);
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  auto made = f->Info();
  Status st = made ? fillTemporary(dir, *f, path, write) : Status(Fail(made.error().Wrapf("stat {}", path)));
  if (st) {
    if (auto mv = dir.Rename(tmp, name); !mv) st = Fail(mv.error().Wrapf("rename {}", dir.PathOf(name)));
  }
  if (st) {
    if (auto there = dir.InfoOf(name); !there || there->id != made->id) {
      return Failf("{} foi trocado por outro arquivo durante a gravação", Quote(dir.PathOf(name)));
    }
  }
  if (!st) {
    (void)f->Close();
    (void)dir.Remove(tmp);
    return st;
  }
  dir.Sync();
  return Ok();
}

Result<platform::File> LockFolder(const platform::Dir& dir) {
  const std::string name = ".lock", path = dir.PathOf(name);
  bool made = true;
  auto f = dir.OpenFile(name, platform::File::Mode::CreateNew, 0600);
  if (!f && platform::IsAlreadyExists(f.error())) {
    made = false;
    f = dir.OpenFile(name, platform::File::Mode::ReadWrite);
  }
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  auto st = f->Info();
  auto d = dir.Info();
  if (!st || !d) return Fail((st ? d.error() : st.error()).Wrapf("stat {}", path));
  if (!st->is_regular || (st->owner != d->owner && st->owner != platform::EffectiveUser())) {
    return Failf("a trava {} não é um arquivo do dono da pasta", Quote(path));
  }
  if (made) {
    if (auto own = giveToFolderOwner(dir, *f); !own) return Fail(own.error().Wrapf("chown {}", path));
  }
  if (auto l = f->Lock(); !l) return Fail(l.error().Wrapf("lock {}", path));
  return f;
}

namespace {

Error notFound() { return NotFoundError(); }

// ---- one private file

class FileBackend : public Backend {
 public:
  explicit FileBackend(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/" + kFileName) {}

  std::string Where() const override { return "no arquivo privado " + path_ + " (sem cifra)"; }

  Status Write(const std::string& target, const std::string&, const std::string& value) override {
    return update([&](nlohmann::json& all) -> Status {
      all[target] = value;
      return Ok();
    });
  }

  Result<std::string> Read(const std::string& target) override {
    auto dir = platform::Dir::Open(dir_);
    if (!dir) {
      if (platform::IsNotFound(dir.error())) return Fail(notFound());
      return Fail(dir.error().Wrapf("open {}", dir_));
    }
    auto all = load(*dir);
    if (!all) return Fail(all.error());
    auto it = all->find(target);
    if (it == all->end() || !it->is_string()) return Fail(notFound());
    return it->get<std::string>();
  }

  Status Remove(const std::string& target) override {
    return update([&](nlohmann::json& all) -> Status {
      // The failure makes update return before ReplaceFile, so the file is not rewritten.
      if (all.erase(target) == 0) return Fail(notFound());
      return Ok();
    });
  }

 private:
  static constexpr const char* kFileName = "secrets.json";

  Error notPrivate() const {
    return Error::Format("o arquivo de segredos {} não é privado (deve ser um arquivo 0600 do usuário {})",
                         Quote(path_), platform::EffectiveUser());
  }

  // Read through the folder's handle, and judged by the handle of what was opened.
  Result<nlohmann::json> load(const platform::Dir& dir) {
    auto f = dir.OpenFile(kFileName, platform::File::Mode::Read);
    if (!f) {
      if (platform::IsNotFound(f.error())) return nlohmann::json::object();
      if (auto i = dir.InfoOf(kFileName); i && !i->is_regular) return Fail(notPrivate());
      return Fail(f.error().Wrapf("open {}", path_));
    }
    auto st = f->Info();
    if (!st) return Fail(st.error().Wrapf("stat {}", path_));
    // Like ssh with its keys: a file others could read is not trusted to be private.
    if (!st->is_regular || (st->perms & 077) != 0 ||
        (st->owner != platform::EffectiveUser() && !platform::IsAdministrator())) {
      return Fail(notPrivate());
    }
    auto text = platform::ReadAll(*f);
    if (!text) return Fail(text.error().Wrapf("read {}", path_));
    try {
      auto j = nlohmann::json::parse(*text);
      if (!j.is_object()) return Failf("{}: não é um objeto JSON", path_);
      return j;
    } catch (const std::exception& e) {
      return Fail(Error(e.what()).Wrapf("read {}", path_));
    }
  }

  Status update(const std::function<Status(nlohmann::json&)>& change) {
    auto dir = PrivateFolder(dir_, FolderKeeper::ParentOwner);
    if (!dir) return Fail(dir.error());
    // One writer at a time across processes: a lost update would lose a password.
    auto lock = LockFolder(*dir);
    if (!lock) return Fail(lock.error());
    auto all = load(*dir);
    if (!all) return Fail(all.error());
    if (auto c = change(*all); !c) return c;
    const std::string text = all->dump(2) + "\n";
    return ReplaceFile(*dir, kFileName, [&](platform::File& f) { return f.WriteAll(text); });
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
  // "tarnwell:fb/7/password" gives "fb%2F7%2Fpassword". A percent sign is itself written as %25,
  // so an escaped character cannot be confused with a literal one.
  for (unsigned char c : target) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // A leading dot would allow "." and "..", and names like those of the lock and temporary files;
  // ".." becomes "%2E.".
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
