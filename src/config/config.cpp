#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/fspath.h"
#include "base/strings.h"

#include "config/fields.h"
#include "platform/env.h"
#include "platform/file.h"


namespace tarnwell::config {

namespace fs = std::filesystem;
using detail::fields;

std::function<Result<platform::FileInfo>(const std::string&)> osStat = [](const std::string& p) {
  return platform::Info(p);
};

bool CloudProfile::IsLocal() const { return EqualFold(provider, "local"); }

namespace {

template <class T>
concept Record = requires(T& r) { fields(r, [](const char*, auto&) {}); };

template <class List>
auto findByID(List& list, const std::string& id) -> decltype(&list.front()) {
  for (auto& r : list) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Texts that a YAML 1.1 reader would take for a boolean, null, number, date or time are quoted,
// so the file means the same to every tool that reads it; so are texts with control characters.
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  static const char* words[] = {"y", "yes", "n", "no", "true", "false", "on", "off", "null", "~", "=", "<<"};
  std::string low = ToLowerASCII(s);
  for (const char* w : words) {
    if (low == w) return true;
  }
  // The emitter leaves a carriage return unquoted, and the reader then takes "\r\n" for a line end.
  for (unsigned char b : s) {
    if (b < 0x20 || b == 0x7f) return true;
  }
  char c = s[0];
  if (c >= '0' && c <= '9') return true;
  if ((c == '+' || c == '-' || c == '.') && s.size() > 1) return true;
  return false;
}

struct YamlOut {
  YAML::Emitter& e;
  void value(const std::string& s) {
    if (needsQuotes(s)) e << YAML::DoubleQuoted;
    e << s;
  }
  void value(int64_t v) { e << v; }
  void value(bool v) { e << v; }
  void value(const std::optional<bool>& v) {
    if (v) {
      e << *v;
    } else {
      e << YAML::Null;
    }
  }
  template <Record R>
  void value(const R& r) {
    e << YAML::BeginMap;
    fields(r, *this);
    e << YAML::EndMap;
  }
  void value(const std::vector<std::string>& list) {
    e << YAML::Flow << YAML::BeginSeq;
    for (const auto& s : list) value(s);
    e << YAML::EndSeq;
  }
  template <Record R>
  void value(const std::vector<R>& list) {
    if (list.empty()) {
      e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    e << YAML::BeginSeq;
    for (const auto& r : list) value(r);
    e << YAML::EndSeq;
  }
  template <class T>
  void operator()(const char* key, const T& v) {
    e << YAML::Key << key << YAML::Value;
    value(v);
  }
};

[[noreturn]] void badValue(const YAML::Node& n, const char* want) {
  std::string shown = n.IsScalar() ? "`" + n.Scalar() + "`" : n.IsSequence() ? "a list" : "a mapping";
  throw std::runtime_error(
      fmt::format("line {}: cannot read {} as {}", n.Mark().line + 1, shown, want));
}

struct YamlIn {
  const YAML::Node& n;
  static void read(const YAML::Node& c, std::string& v) {
    if (!c.IsScalar()) badValue(c, "text");
    v = c.Scalar();
    // A byte that is not UTF-8 (a file saved in a legacy code page) would be written back as U+FFFD
    // on the next save, silently changing a path or name: refuse it and say where it is.
    if (!ValidUTF8(v)) {
      throw std::runtime_error(
          fmt::format("line {}: text that is not UTF-8 (save the file as UTF-8)", c.Mark().line + 1));
    }
  }
  static void read(const YAML::Node& c, int64_t& v) {
    if (!c.IsScalar() || !YAML::convert<int64_t>::decode(c, v)) badValue(c, "an integer");
  }
  static void read(const YAML::Node& c, bool& v) {
    if (!c.IsScalar() || !YAML::convert<bool>::decode(c, v)) badValue(c, "true or false");
  }
  static void read(const YAML::Node& c, std::optional<bool>& v) {
    bool b;
    read(c, b);
    v = b;
  }
  static void read(const YAML::Node& c, std::vector<std::string>& list) {
    if (!c.IsSequence()) badValue(c, "a list");
    list.clear();
    for (const auto& item : c) {
      std::string s;
      if (!item.IsNull()) read(item, s);
      list.push_back(std::move(s));
    }
  }
  template <Record R>
  static void read(const YAML::Node& c, R& r) {
    if (!c.IsMap()) badValue(c, "a mapping");
    fields(r, YamlIn{c});
  }
  template <Record R>
  static void read(const YAML::Node& c, std::vector<R>& list) {
    if (!c.IsSequence()) badValue(c, "a list");
    list.clear();
    for (const auto& item : c) {
      R r{};
      if (!item.IsNull()) read(item, r);
      list.push_back(std::move(r));
    }
  }
  template <class T>
  void operator()(const char* key, T& v) const {
    YAML::Node c = n[key];
    if (!c.IsDefined() || c.IsNull()) return;  // absent keys leave the zero value
    read(c, v);
  }
};

struct JsonOut {
  nlohmann::json& j;
  template <class T>
  void operator()(const char* key, const T& v) const {
    if constexpr (std::is_same_v<T, std::optional<bool>>) {
      j[key] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    } else {
      j[key] = v;
    }
  }
};

struct JsonIn {
  const nlohmann::json& j;
  template <class T>
  void operator()(const char* key, T& v) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, std::optional<bool>>) {
      v = it->template get<bool>();
    } else {
      it->get_to(v);
    }
  }
};

template <class R>
void toJson(nlohmann::json& j, const R& r) {
  j = nlohmann::json::object();
  fields(r, JsonOut{j});
}

template <class R>
void fromJson(const nlohmann::json& j, R& r) {
  r = R{};
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
  fields(r, JsonIn{j});
}

}  // namespace

#define TARNWELL_JSON(T)                                                  \
  void to_json(nlohmann::json& j, const T& v) { toJson(j, v); }          \
  void from_json(const nlohmann::json& j, T& v) { fromJson(j, v); }
TARNWELL_JSON(AppSettings)
TARNWELL_JSON(FirebirdProfile)
TARNWELL_JSON(CloudProfile)
TARNWELL_JSON(GbakOptions)
TARNWELL_JSON(BackupAction)
TARNWELL_JSON(BackupJob)
TARNWELL_JSON(SmtpSettings)
TARNWELL_JSON(Webhook)
TARNWELL_JSON(Notifications)
TARNWELL_JSON(File)
#undef TARNWELL_JSON

Result<FirebirdProfile*> File::FirebirdProfileByID(const std::string& id) {
  if (auto* p = findByID(firebird_profiles, id)) return p;
  return Fail(Error::Format("conexão {} não encontrada", Quote(id)).With(kind::NotFound{}));
}
Result<CloudProfile*> File::CloudProfileByID(const std::string& id) {
  if (auto* p = findByID(cloud_profiles, id)) return p;
  return Fail(Error::Format("destino {} não encontrado", Quote(id)).With(kind::NotFound{}));
}
Result<BackupJob*> File::BackupJobByID(const std::string& id) {
  if (auto* p = findByID(backup_jobs, id)) return p;
  return Fail(Error::Format("job {} não encontrado", Quote(id)).With(kind::NotFound{}));
}
Result<const FirebirdProfile*> File::FirebirdProfileByID(const std::string& id) const {
  return const_cast<File*>(this)->FirebirdProfileByID(id);
}
Result<const CloudProfile*> File::CloudProfileByID(const std::string& id) const {
  return const_cast<File*>(this)->CloudProfileByID(id);
}
Result<const BackupJob*> File::BackupJobByID(const std::string& id) const {
  return const_cast<File*>(this)->BackupJobByID(id);
}

std::vector<std::string> SecretRefs(const File& f) {
  std::vector<std::string> out;
  auto add = [&](const std::string& ref) {
    std::string r = TrimSpace(ref);
    if (r.empty() || EqualFold(r, "aws-default")) return;
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  };
  for (const auto& p : f.firebird_profiles) add(p.password_ref);
  for (const auto& c : f.cloud_profiles) {
    add(c.access_key_ref);
    add(c.secret_ref);
  }
  for (const auto& j : f.backup_jobs) add(j.archive_password_ref);
  add(f.notifications.smtp.password_ref);
  for (const auto& w : f.notifications.webhooks) add(w.secret_ref);
  return out;
}

std::string DefaultDir() {
  auto env = [](const char* name) { return platform::Getenv(name); };
  // A service names its data folder outright (/var/lib/tarnwell).
  if (auto v = env("TARNWELL_DATA_DIR"); !v.empty()) return v;
  if (auto v = env("APPDATA"); !v.empty()) return UTF8Of(PathOf(v) / "Tarnwell");
  if (auto v = env("USERPROFILE"); !v.empty()) return UTF8Of(PathOf(v) / "AppData" / "Roaming" / "Tarnwell");
  if (auto v = env("XDG_CONFIG_HOME"); !v.empty()) return UTF8Of(PathOf(v) / "Tarnwell");
  if (auto v = env("HOME"); !v.empty()) return UTF8Of(PathOf(v) / ".config" / "Tarnwell");
  return UTF8Of(fs::path(".config") / "Tarnwell");
}

std::string ConfigPath() { return UTF8Of(PathOf(DefaultDir()) / "config.yaml"); }

Status EnsureDir() {
  return platform::MakeOwnDirPrivate(DefaultDir());
}

std::string ToYAML(const File& f) {
  YAML::Emitter e;
  e.SetIndent(4);
  e.SetNullFormat(YAML::LowerNull);
  e.SetBoolFormat(YAML::TrueFalseBool);
  e.SetBoolFormat(YAML::LowerCase);
  YamlOut{e}.value(f);
  std::string out = e.c_str();
  out += '\n';
  return out;
}

Result<FilePtr> FromYAML(const std::string& text) {
  auto f = std::make_shared<File>();
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) return f;
    YamlIn::read(root, *f);
  } catch (const std::exception& ex) {
    return Fail(Error(ex.what()).Wrap("parse config"));
  }
  return f;
}

Result<FilePtr> Load() {
  std::string path = ConfigPath();
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error().Wrapf("read config {}", path));
  return FromYAML(*text);
}

Status Save(const File& f) {
  if (auto st = EnsureDir(); !st) return st;
  return platform::WriteFileAtomic(ConfigPath(), ToYAML(f), 0600);
}

Result<FilePtr> LoadOrCreate() {
  if (auto st = EnsureDir(); !st) return Fail(st.error());
  std::string path = ConfigPath();
  auto st = osStat(path);
  if (st) return Load();
  if (!platform::IsNotFound(st.error())) return Fail(st.error().Wrapf("stat {}", path));
  auto f = DefaultFile();
  if (auto s = Save(*f); !s) return Fail(s.error());
  return f;
}

FilePtr DefaultFile() {
  auto f = std::make_shared<File>();
  f->app.log_level = "info";
  f->app.timezone = "America/Sao_Paulo";
  f->app.history_keep = 100;
  f->app.start_minimized = true;
  f->app.secret_store = "auto";
  return f;
}

}  // namespace tarnwell::config
