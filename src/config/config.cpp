/*
 * Turns the settings document into YAML and JSON and back, finds the folder it is kept in, and
 * loads and saves it there. The field lists that `fields` walks drive every conversion: YamlOut,
 * YamlIn, JsonOut and JsonIn are visitors that receive each key with its member, so a key is
 * written and read under one name. On the way in, Load reads the text, readYAML parses it, and
 * YamlIn descends record by record, carrying a Place that names the spot in any error. On the way
 * out, Save makes the folder first, then writes what ToYAML returns. LoadOrCreate joins the two
 * paths and writes the defaults on a first start.
 */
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
#include "config/rules.h"
#include "platform/env.h"
#include "platform/file.h"

namespace tarnwell::config {

namespace fs = std::filesystem;
using detail::fields;

std::function<Result<platform::FileInfo>(const std::string&)> osStat = [](const std::string& p) {
  return platform::Info(p);
};

bool CloudProfile::IsLocal() const { return EqualFold(provider, "local"); }

// " Incremental " counts as incremental; an empty or unknown kind counts as a full backup.
bool BackupJob::Incremental() const { return EqualFold(TrimSpace(kind), "incremental"); }

// An incremental job ignores its own schedule and a full job ignores levels. Blank entries are
// dropped, while the others are returned untrimmed and with duplicates kept, so the result can be
// empty.
std::vector<std::string> BackupJob::Schedules() const {
  std::vector<std::string> out;
  if (!Incremental()) {
    if (!TrimSpace(schedule).empty()) out.push_back(schedule);
    return out;
  }
  for (const auto& l : levels) {
    if (!TrimSpace(l.schedule).empty()) out.push_back(l.schedule);
  }
  return out;
}

namespace {

// Holds for types that have a field list. It steers the value and read overloads, so that a vector
// of records is not taken for a vector of strings.
template <class T>
concept Record = requires(T& r) { fields(r, [](const char*, auto&) {}); };

// The return type follows the list's constness. The front() inside decltype is never run, so an
// empty list is fine and simply yields nullptr.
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
  // An empty plain value reads back as null, which YamlIn skips; an empty service_manager would
  // then come back as its default, "auto".
  if (s.empty()) return true;
  static const char* words[] = {"y", "yes", "n", "no", "true", "false", "on", "off", "null", "~", "=", "<<"};
  std::string low = ToLowerASCII(s);
  for (const char* w : words) {
    if (low == w) return true;
  }
  // The emitter leaves a carriage return unquoted, and the reader then takes "\r\n" for a line end.
  for (unsigned char b : s) {
    // The bytes are taken as unsigned so that those of accented letters (0x80 and up) do not
    // compare as negative and count as control characters.
    if (b < 0x20 || b == 0x7f) return true;
  }
  char c = s[0];
  // One test covers numbers, dates and times ("007", "2024-01-31", "12:30") at the price of some
  // needless quotes, as around the schedule "0 2 * * *".
  if (c >= '0' && c <= '9') return true;
  if ((c == '+' || c == '-' || c == '.') && s.size() > 1) return true;
  return false;
}

// Writes a document to one emitter. `fields` calls operator() for each member, the member's type
// picks the value overload, and a nested record passes this same visitor on, so the order of the
// field list is the order in the file.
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
      // An unset choice is written as null, which YamlIn skips on reading, so it comes back unset
      // and not as false.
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

// Where a value sits in the document, named as the rules name it: list, record, field.
struct Place {
  std::string list;  // "backup_jobs", "app"; empty at the top of the document
  std::string id;
  int64_t index = -1;
  std::string prefix;  // inside a record: "gbak_options.", "pre_actions[0]."

  // At the top of the document the key names the list ("app"); deeper down it extends the prefix.
  // For the mail server, "notifications" becomes the list and "smtp." the prefix, so its port is
  // reported as field "smtp.port".
  Place record(const char* key) const {
    Place p = *this;
    if (list.empty()) {
      p.list = key;
    } else {
      p.prefix += std::string(key) + ".";
    }
    return p;
  }
  // A nested item keeps the list, id and index of the outer record: the first pre-action of the
  // third job stays at backup_jobs, index 2, with "pre_actions[0]." added to the prefix.
  Place item(const char* key, size_t i, const YAML::Node& node) const {
    if (!list.empty()) {
      Place p = *this;
      p.prefix += fmt::format("{}[{}].", key, i);
      return p;
    }
    Place p;
    p.list = key;
    p.index = static_cast<int64_t>(i);
    if (node.IsMap()) {
      const YAML::Node id = node["id"];
      // Taken before the fields are read, so that a problem in any of them can name the record by
      // its id.
      if (id.IsDefined() && id.IsScalar()) p.id = id.Scalar();
    }
    return p;
  }
  // A field of this record, or the record itself when key is empty.
  Problem at(const char* key) const {
    Problem p;
    if (list.empty()) {
      p.list = key;
      return p;
    }
    p.list = list;
    p.id = id;
    p.field = prefix + key;
    // Without a key the field is the bare prefix, and its closing dot goes: "pre_actions[0]."
    // becomes "pre_actions[0]". For an item of a top-level list the field stays empty.
    if (!*key && !p.field.empty()) p.field.pop_back();
    p.index = index;
    return p;
  }
};

// Callers deal with null beforehand; here it would be called a mapping.
std::string shown(const YAML::Node& n) {
  return n.IsScalar() ? "`" + n.Scalar() + "`" : n.IsSequence() ? "a list" : "a mapping";
}

// A value the reader cannot take, in English for the load's error and in Portuguese for config check.
struct Want {
  const char* en;
  const char* pt;
};
constexpr Want kText{"text", "use um texto"}, kInteger{"an integer", "use um número inteiro"},
    kBool{"true or false", "use true ou false"}, kList{"a list", "use uma lista, como [a, b]"},
    kMapping{"a mapping", "use um registro (chave: valor)"};

// Fills a record from the mapping n by looking up each key of the field list. The order in the
// file does not matter, and a key the list lacks is ignored, so the next Save drops it. Nested
// records get a new YamlIn with a longer Place and the same unreadable list.
struct YamlIn {
  const YAML::Node& n;
  Place at{};
  // Null: the first value that cannot be read fails the load. Otherwise each is kept here, its field
  // left at the zero value, and the reading goes on.
  std::vector<Problem>* unreadable = nullptr;

  void refuse(const YAML::Node& c, const char* key, Want want) const { refuse(c, at.at(key), want); }
  void refuse(const YAML::Node& c, Problem p, Want want) const {
    // The parser counts lines from zero.
    const int line = c.Mark().line + 1;
    if (!unreadable) {
      // Caught in readYAML, which turns it into a failed Result.
      throw std::runtime_error(
          fmt::format("line {}: {}: cannot read {} as {}", line, p.Where(), shown(c), want.en));
    }
    p.message = fmt::format("{} (está {}, linha {}); o arquivo não é lido enquanto isso", want.pt,
                            c.IsScalar()     ? "`" + c.Scalar() + "`"
                            : c.IsSequence() ? "uma lista"
                                             : "um registro",
                            line);
    unreadable->push_back(std::move(p));
  }
  // A byte that is not UTF-8 (a file saved in a legacy code page) would be written back as U+FFFD on
  // the next save, silently changing a path or name: refuse it and say where it is.
  void refuseBytes(const YAML::Node& c, const char* key) const {
    const int line = c.Mark().line + 1;
    Problem p = at.at(key);
    if (!unreadable) {
      throw std::runtime_error(
          fmt::format("line {}: {}: text that is not UTF-8 (save the file as UTF-8)", line, p.Where()));
    }
    p.message = fmt::format("texto que não é UTF-8 (linha {}); salve o arquivo como UTF-8", line);
    unreadable->push_back(std::move(p));
  }

  // Leaves v untouched when it returns false, which also tells the list reader to stop.
  bool text(const YAML::Node& c, const char* key, std::string& v) const {
    if (!c.IsScalar()) {
      refuse(c, key, kText);
      return false;
    }
    if (!ValidUTF8(c.Scalar())) {
      refuseBytes(c, key);
      return false;
    }
    v = c.Scalar();
    return true;
  }
  void read(const YAML::Node& c, const char* key, std::string& v) const { text(c, key, v); }
  void read(const YAML::Node& c, const char* key, int64_t& v) const {
    // Decoded into a local first, so a value that is refused leaves the field as it was.
    int64_t got;
    if (!c.IsScalar() || !YAML::convert<int64_t>::decode(c, got)) return refuse(c, key, kInteger);
    v = got;
  }
  void read(const YAML::Node& c, const char* key, bool& v) const {
    bool got;
    if (!c.IsScalar() || !YAML::convert<bool>::decode(c, got)) return refuse(c, key, kBool);
    v = got;
  }
  void read(const YAML::Node& c, const char* key, std::optional<bool>& v) const {
    bool got;
    if (!c.IsScalar() || !YAML::convert<bool>::decode(c, got)) return refuse(c, key, kBool);
    v = got;
  }
  void read(const YAML::Node& c, const char* key, std::vector<std::string>& list) const {
    if (!c.IsSequence()) return refuse(c, key, kList);
    // The list is taken whole or not at all: the first bad item ends the reading and leaves the
    // field unchanged. A null item counts as empty text, so [a, ~, b] gives three entries.
    std::vector<std::string> got;
    for (const auto& item : c) {
      std::string s;
      if (!item.IsNull() && !text(item, key, s)) return;
      got.push_back(std::move(s));
    }
    list = std::move(got);
  }
  // A record or a list of records that is something else leaves nothing below it to read.
  template <Record R>
  void read(const YAML::Node& c, const char* key, R& r) const {
    if (!c.IsMap()) return refuse(c, key, kMapping);
    fields(r, YamlIn{c, at.record(key), unreadable});
  }
  template <Record R>
  void read(const YAML::Node& c, const char* key, std::vector<R>& list) const {
    if (!c.IsSequence()) return refuse(c, key, kList);
    list.clear();
    size_t i = 0;
    for (const auto& item : c) {
      R r{};
      if (!item.IsNull()) {
        const Place place = at.item(key, i, item);
        if (!item.IsMap()) {
          refuse(item, place.at(""), kMapping);
        } else {
          fields(r, YamlIn{item, place, unreadable});
        }
      }
      // A null or refused item still adds a record with its default values, so positions in the
      // list match the indexes reported in problems.
      list.push_back(std::move(r));
      ++i;
    }
  }
  template <class T>
  void operator()(const char* key, T& v) const {
    // n is const, so looking up a missing key gives an undefined node and adds nothing to the
    // document.
    YAML::Node c = n[key];
    if (!c.IsDefined() || c.IsNull()) return;  // absent keys leave the zero value
    read(c, key, v);
  }
};

// Stores each member under its key. Nested records and lists go through the to_json functions
// defined below; the optional is handled here, with null for unset.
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

// Null counts as absent, as in YamlIn, but a value of the wrong type makes the JSON library throw;
// nothing is collected.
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
  // Starts from the defaults, so a key missing from j does not keep what r held before.
  r = R{};
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
  fields(r, JsonIn{j});
}

}  // namespace

// Defines the converters declared in the header. They must stand in the namespace of the records,
// outside the unnamed one, because the JSON library finds them by argument-dependent lookup.
#define TARNWELL_JSON(T)                                                  \
  void to_json(nlohmann::json& j, const T& v) { toJson(j, v); }          \
  void from_json(const nlohmann::json& j, T& v) { fromJson(j, v); }
TARNWELL_JSON(AppSettings)
TARNWELL_JSON(FirebirdProfile)
TARNWELL_JSON(CloudProfile)
TARNWELL_JSON(GbakOptions)
TARNWELL_JSON(BackupAction)
TARNWELL_JSON(RetentionByAge)
TARNWELL_JSON(BackupLevel)
TARNWELL_JSON(BackupJob)
TARNWELL_JSON(SmtpSettings)
TARNWELL_JSON(Webhook)
TARNWELL_JSON(Notifications)
TARNWELL_JSON(File)
#undef TARNWELL_JSON

Result<FirebirdProfile*> File::FirebirdProfileByID(const std::string& id) {
  // The pointer leads into the vector itself, so changes made through it change the document. The
  // NotFound kind lets a caller tell a missing id from other failures.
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
  // The cast only reuses the lookup above, which changes nothing; the result goes back as a
  // pointer to const.
  return const_cast<File*>(this)->FirebirdProfileByID(id);
}
Result<const CloudProfile*> File::CloudProfileByID(const std::string& id) const {
  return const_cast<File*>(this)->CloudProfileByID(id);
}
Result<const BackupJob*> File::BackupJobByID(const std::string& id) const {
  return const_cast<File*>(this)->BackupJobByID(id);
}

// The references are listed by hand, not through the field lists, so a new member that holds one
// has to be added here as well.
std::vector<std::string> SecretRefs(const File& f) {
  std::vector<std::string> out;
  auto add = [&](const std::string& ref) {
    std::string r = TrimSpace(ref);
    if (r.empty() || EqualFold(r, "aws-default")) return;
    // Compared after trimming but with letter case, so "Key" and "key" stay two entries.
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

// The first variable that is not empty wins. Only TARNWELL_DATA_DIR is used exactly as given; the
// others get a subfolder, so HOME=/home/u gives /home/u/.config/Tarnwell. With none set, the path
// is relative to the working directory.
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
  // The two bool settings are separate: the one above picks the words true and false, this one
  // their lower case.
  e.SetBoolFormat(YAML::LowerCase);
  YamlOut{e}.value(f);
  std::string out = e.c_str();
  out += '\n';
  return out;
}

namespace {
// Syntax errors and a root that is not a mapping fail the load even when unreadable is given; only
// single values are collected there.
Result<FilePtr> readYAML(const std::string& text, std::vector<Problem>* unreadable) {
  auto f = std::make_shared<File>();
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file gives a document of zero values, not the one DefaultFile makes.
    if (!root.IsDefined() || root.IsNull()) return f;
    if (!root.IsMap())
      throw std::runtime_error(
          fmt::format("line {}: cannot read {} as a mapping", root.Mark().line + 1, shown(root)));
    fields(*f, YamlIn{root, {}, unreadable});
  } catch (const std::exception& ex) {
    return Fail(Error(ex.what()).Wrap("parse config"));
  }
  return f;
}
}  // namespace

Result<FilePtr> FromYAML(const std::string& text) {
  return readYAML(text, nullptr);
}

Result<FilePtr> FromYAML(const std::string& text, std::vector<Problem>& unreadable) {
  return readYAML(text, &unreadable);
}

Result<FilePtr> Load() {
  std::string path = ConfigPath();
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error().Wrapf("read config {}", path));
  return FromYAML(*text);
}

Status Save(const File& f) {
  if (auto st = EnsureDir(); !st) return st;
  // Mode 0600 lets only the owner read and write the file.
  return platform::WriteFileAtomic(ConfigPath(), ToYAML(f), 0600);
}

Result<FilePtr> LoadOrCreate() {
  if (auto st = EnsureDir(); !st) return Fail(st.error());
  std::string path = ConfigPath();
  auto st = osStat(path);
  if (st) return Load();
  // Defaults are written only when the file is known to be missing. Any other stat failure is
  // returned, and so is a parse error from Load, so an existing file is not replaced by defaults.
  if (!platform::IsNotFound(st.error())) return Fail(st.error().Wrapf("stat {}", path));
  auto f = DefaultFile();
  if (auto s = Save(*f); !s) return Fail(s.error());
  return f;
}

// What is not set here keeps its zero value: no profiles or jobs, and check_updates unset, which
// WantsUpdateCheck takes as true.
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
