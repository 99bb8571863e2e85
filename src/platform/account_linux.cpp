#include <grp.h>
#include <sys/types.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <vector>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/file.h"

namespace tarnwell::platform {

namespace fs = std::filesystem;

std::optional<Account> LookupAccount(const std::string& name) {
  // Holds the strings pw points to; only the numeric ids are taken out, so it can go on return.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* got = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &got) != 0 || !got) return std::nullopt;
  return Account{name, got->pw_uid, got->pw_gid};
}

std::optional<Account> OwnerToBecome(const std::string& dir) {
  if (::geteuid() != 0) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* got = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &got) != 0 || !got) {
    return Account{std::to_string(st.st_uid), st.st_uid, st.st_gid};
  }
  return Account{got->pw_name, got->pw_uid, got->pw_gid};
}

Status BecomeAccount(const Account& a, const std::string& fallbackCache) {
  auto owned = [&](const std::string& dir) {
    struct stat st {};
    return !dir.empty() && dir[0] == '/' && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == a.user;
  };
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::string cache = xdg && owned(xdg) ? std::string(xdg) : owned("/var/cache/" + a.name) ? "/var/cache/" + a.name : fallbackCache;
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Groups first: once the user is dropped, they can no longer be changed.
  if (::initgroups(a.name.c_str(), a.group) != 0 && ::setgroups(0, nullptr) != 0) {
    return Fail(ErrnoError(errno).Wrap("grupos da conta " + a.name));
  }
  if (::setresgid(a.group, a.group, a.group) != 0) return Fail(ErrnoError(errno).Wrap("grupo da conta " + a.name));
  if (::setresuid(a.user, a.user, a.user) != 0) return Fail(ErrnoError(errno).Wrap("conta " + a.name));
  if (::setuid(0) == 0) return Fail(Error("a conta " + a.name + " voltou a ser root: nada foi feito"));
  return Ok();
}

namespace {

// The permission bits that apply to the account on a file with this owner, group and mode.
unsigned bitsFor(const struct stat& st, const Account& a) {
  if (a.user == 0) return 07;  // the administrator passes everywhere
  // The first class that fits decides alone, as in the kernel: with mode 0070 the owner gets
  // nothing, even when also in the group.
  if (st.st_uid == a.user) return (st.st_mode >> 6) & 07;
  if (st.st_gid == a.group) return (st.st_mode >> 3) & 07;
  return st.st_mode & 07;
}

}  // namespace

std::optional<std::string> WhyAccountCannotReach(const std::string& dir, const Account& a) {
  fs::path p = fs::path(dir).lexically_normal();
  if (!p.is_absolute()) return "a pasta " + Quote(dir) + " não é um caminho absoluto";
  fs::path cur;
  for (const auto& part : p) {
    // A trailing slash leaves an empty last part.
    if (part.empty()) continue;
    cur /= part;
    struct stat st {};
    // stat follows links, so the bits tested are those of the folder a link leads to.
    if (::stat(cur.c_str(), &st) != 0) return cur.string() + ": " + ErrnoError(errno).Text();
    // Bit 01 is the right to pass through; reading or writing is not asked for here.
    if (!(bitsFor(st, a) & 01)) return "a conta " + a.name + " não tem acesso à pasta " + cur.string();
  }
  return std::nullopt;
}

std::string SharedTempDir() { return "/var/tmp"; }

// systemd names a unit's RuntimeDirectory= here (several are separated by colons).
std::string ServiceRuntimeDir() {
  const char* v = std::getenv("RUNTIME_DIRECTORY");
  if (!v || !*v) return "";
  std::string dir = v;
  if (auto colon = dir.find(':'); colon != std::string::npos) dir.resize(colon);
  return dir;
}

// A folder that is itself a mount point whose source is a folder inside another file system (a bind
// mount) is this namespace's own: that is how PrivateTmp= gives a unit its /tmp and /var/tmp. Fields of a
// mountinfo line: id, parent, dev, root, mount point, … (octal escapes for spaces and the like).
std::optional<std::string> WhyPrivateToThisProcess(const std::string& dir) {
  auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        out += char(std::stoi(s.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::string want = fs::path(dir).lexically_normal().string();
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  std::ifstream in("/proc/self/mountinfo");
  std::string line, root, point, found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    if (unescape(point) == want) found = unescape(root);  // the last mount on a point is the one seen
  }
  if (found.empty() || found == "/") return std::nullopt;
  return "a pasta " + want + " deste processo é uma montagem só dele (" + found +
         ", como a PrivateTmp de uma unidade do systemd): o servidor não vê o que é posto nela";
}

// Checked and changed through the folder's own handle: a link put at its name meanwhile is refused, never
// followed. Sticky, so the group's members may add entries but not remove or replace ours (the pipe).
Result<std::string> MakeSharedDir(const std::string& dir, const Account& a) {
  std::string d = fs::path(dir).lexically_normal().string();
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError(errno).Wrapf("mkdir {}", d));
  auto h = Dir::Open(d);
  if (!h) {
    if (auto i = InfoNoFollow(d); i && !i->is_dir) return Failf("{} não é uma pasta", Quote(d));
    return Fail(h.error().Wrapf("open {}", d));
  }
  auto st = h->Info();
  if (!st) return Fail(st.error().Wrapf("stat {}", d));
  if (!st->is_dir) return Failf("{} não é uma pasta", Quote(d));
  if (st->owner != ::geteuid()) {
    return Failf("a pasta {} pertence a outro usuário (uid {}): use uma pasta sua", Quote(d), st->owner);
  }
  // The group first, then the permissions: the folder is never open to a group that is not the account's.
  if (st->group != a.group) {
    if (auto g = h->SetOwner(static_cast<uid_t>(-1), a.group); !g) {
      return Fail(g.error().Wrapf("dar a pasta {} ao grupo de {}", d, a.name));
    }
  }
  if (st->perms != kSharedDirPerms) {
    if (auto m = h->SetPerms(kSharedDirPerms); !m) return Fail(m.error().Wrapf("chmod {}", d));
  }
  return d;
}

}  // namespace tarnwell::platform
