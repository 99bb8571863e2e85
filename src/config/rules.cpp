/*
 * Judges the records of the configuration against tables of rules and returns every refusal as a
 * Problem, without changing a record or stopping at the first. A Check overload sends a record's
 * fields through detail::fields to a Checker, which looks each key up in the record's table and
 * asks passes; nested records are walked separately, with a prefix on the key. What one field
 * cannot show, such as a gap between levels or half a window, is tested after that walk. CheckYAML
 * merges these problems with those of reading the text, and ProblemsOfJob narrows them to what
 * blocks one job. RulesJSON exports the same tables, so a change to a rule reaches both the checks
 * and its readers.
 */
#include "config/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "base/fspath.h"
#include "base/strings.h"
#include "config/fields.h"

namespace tarnwell::config {

using detail::fields;

namespace {

// nameRule repeats this number in the text of its message, so the two must change together.
constexpr int64_t kMaxNameChars = 60;
// Written for RE2 and for the pages' JavaScript alike: anchored, no look-around, no classes beyond ASCII.
constexpr const char* kIDPattern = "^[a-z0-9_-]{1,64}$";
// Two digits are needed on both sides: "07:30" and "23:59" match, "7:30" and "24:00" do not.
constexpr const char* kHHMMPattern = "^([01][0-9]|2[0-3]):[0-5][0-9]$";

// One line of a table. The tables fill it with designated initializers, which C++ requires in
// declaration order, so moving a member here breaks them. Which of min, max, pattern and values
// counts depends on kind; the others are ignored.
struct Rule {
  enum class Kind { Range, Chars, Pattern, OneOf };
  // Must be spelled exactly as detail::fields names the field: a key that matches no field is
  // never judged, and nothing reports it.
  const char* key;
  Kind kind;
  const char* label = "";  // the field as the pages name it
  // Read for Range alone; Chars has no lower limit beyond what required demands.
  int64_t min = 0;
  // Inclusive. For Chars it is the highest number of characters, not of bytes.
  int64_t max = 0;
  // Must be set for Pattern, since passes builds an RE2 from it.
  const char* pattern = nullptr;
  // Write these in lower case: the value is lowered before the comparison, the list is not.
  std::vector<std::string> values{};  // OneOf; an empty text always passes, as the default
  bool required = false;              // text that may not be blank
  // Repeats the limits as plain text, so a change to min, max or values needs the same change
  // here.
  const char* message = "";
  // Range: what 0 means when it is the documented default (port 0 is 3050); null when 0 is out of range.
  // The pages' forms have defaults of their own for an empty field, so they hold to [min, max].
  const char* zero_means = nullptr;
  // Judged when a record is made, not on the records already kept: an id is how a file's records refer
  // to each other, so one written by hand before the rule stays usable.
  bool new_only = false;
  // A value with a fallback of its own where it is read (a window bound that is no time means no window):
  // named when found in the file, but the job still runs.
  bool runs_anyway = false;
};

using K = Rule::Kind;

// Shared by the tables of records that have an id and by CheckNewID. As new_only is set, walking a
// record skips it; CheckNewID is where it is enforced.
Rule idRule() {
  return {.key = "id",
          .kind = K::Pattern,
          .label = "ID",
          .pattern = kIDPattern,
          .required = true,
          .message = "use só letras minúsculas, números, _ e - (até 64)",
          .new_only = true};
}
// The key also picks the label: "customer" gives "cliente", any other key gives "nome". Not
// required, so a blank name passes.
Rule nameRule(const char* key) {
  return {.key = key,
          .kind = K::Chars,
          .label = std::string_view(key) == "customer" ? "cliente" : "nome",
          .max = kMaxNameChars,
          .message = "use no máximo 60 caracteres"};
}

// KB/s of 1024 bytes; the top is far above any line, so a typo of a few digits is still caught.
Rule rateRule(const char* key, const char* label) {
  return {.key = key,
          .kind = K::Range,
          .label = label,
          .min = 1,
          .max = 10000000,
          .message = "use de 1 a 10000000 KB/s",
          .zero_means = "sem limite"};
}

// Like the tables below, a function-local static: built on the first call, then kept until the
// program ends. Checker holds only a span over it, which a table returned by value would leave
// dangling.
const std::vector<Rule>& appRules() {
  static const std::vector<Rule> r = {
      {.key = "log_level",
       .kind = K::OneOf,
       .label = "nível de log",
       .values = {"info", "debug", "warn"},
       .message = "use info, debug ou warn"},
      {.key = "host_name",
       .kind = K::Chars,
       .label = "nome da máquina",
       .max = 100,
       .message = "use no máximo 100 caracteres"},
      {.key = "history_keep",
       .kind = K::Range,
       .label = "histórico",
       .min = 1,
       .max = 10000,
       .message = "guarde de 1 a 10000 execuções",
       .zero_means = "100"},
      {.key = "secret_store",
       .kind = K::OneOf,
       .label = "cofre de senhas",
       .values = {"auto", "secret-service", "systemd-creds", "file", "credential-manager"},
       .message = "use auto, secret-service, systemd-creds, file ou credential-manager"},
  };
  return r;
}

// A port of 0 passes although min is 1, because zero_means is set; -1 and 65536 are refused. The
// database may not be blank.
const std::vector<Rule>& firebirdRules() {
  static const std::vector<Rule> r = {
      idRule(),
      nameRule("name"),
      {.key = "port",
       .kind = K::Range,
       .label = "porta",
       .min = 1,
       .max = 65535,
       .message = "use um número de 1 a 65535",
       .zero_means = "3050"},
      {.key = "database",
       .kind = K::Chars,
       .label = "arquivo da base",
       .max = 4096,
       .required = true,
       .message = "informe o arquivo da base"},
  };
  return r;
}

// recovery_proof lists a single value because a blank one already passes and stands for off. What
// depends on the kind of destination, a folder or a bucket, is not in the table but in Check(const
// CloudProfile&).
const std::vector<Rule>& cloudRules() {
  static const std::vector<Rule> r = {idRule(), nameRule("name"),
                                      {.key = "watch_after_hours",
                                       .kind = K::Range,
                                       .label = "vigiar as máquinas",
                                       .min = 1,
                                       .max = 24 * 366,
                                       .message = "use de 1 a 8784 horas",
                                       .zero_means = "desligado"},
                                      {.key = "recovery_proof",
                                       .kind = K::OneOf,
                                       .label = "prova de recuperação",
                                       .values = {"weekly"},
                                       .message = "use weekly, ou deixe vazio para desligar"},
                                      rateRule("max_upload_kbps", "limite de envio"),
                                      rateRule("max_download_kbps", "limite de download")};
  return r;
}

// For parallel, 0 is accepted through zero_means, while 1 to 64 is the range itself.
const std::vector<Rule>& gbakRules() {
  static const std::vector<Rule> r = {
      {.key = "service_manager",
       .kind = K::OneOf,
       .label = "backup pelo servidor",
       .values = {"auto", "on", "off"},
       .message = "use auto, on ou off"},
      {.key = "parallel",
       .kind = K::Range,
       .label = "processos do gbak",
       .min = 1,
       .max = 64,
       .message = "use de 1 a 64 processos",
       .zero_means = "um por núcleo"},
  };
  return r;
}

// A rule of 0 is off; the tops are far past any real scheme, so only a typo is caught.
const std::vector<Rule>& ageRules() {
  // 0 lies inside these ranges, so no zero_means is needed and the messages carry no "(0: …)"
  // note.
  static const std::vector<Rule> r = {
      {.key = "daily",
       .kind = K::Range,
       .label = "retenção diária",
       .min = 0,
       .max = 3660,
       .message = "use de 0 a 3660 dias"},
      {.key = "weekly",
       .kind = K::Range,
       .label = "retenção semanal",
       .min = 0,
       .max = 520,
       .message = "use de 0 a 520 semanas"},
      {.key = "monthly",
       .kind = K::Range,
       .label = "retenção mensal",
       .min = 0,
       .max = 1200,
       .message = "use de 0 a 1200 meses"},
      {.key = "yearly",
       .kind = K::Range,
       .label = "retenção anual",
       .min = 0,
       .max = 100,
       .message = "use de 0 a 100 anos"},
  };
  return r;
}

// Judges each level alone; whether the levels form a complete chain is left to checkLevels. Level
// 0 is an ordinary value here, the whole database.
const std::vector<Rule>& levelRules() {
  static const std::vector<Rule> r = {
      {.key = "level",
       .kind = K::Range,
       .label = "nível",
       .min = 0,
       .max = 9,
       .message = "use um nível de 0 a 9"},
      {.key = "schedule",
       .kind = K::Chars,
       .label = "agendamento do nível",
       .max = 200,
       .required = true,
       .message = "informe quando este nível roda"},
  };
  return r;
}

// type is required, so a blank one is refused, unlike the OneOf fields of the other tables, where
// blank means the default.
const std::vector<Rule>& actionRules() {
  static const std::vector<Rule> r = {
      {.key = "type",
       .kind = K::OneOf,
       .label = "tipo da ação",
       .values = {"kill_app", "start_app", "command"},
       .required = true,
       .message = "use kill_app, start_app ou command"},
      {.key = "wait_sec",
       .kind = K::Range,
       .label = "espera após a ação",
       .min = 0,
       .max = 86400,
       .message = "use de 0 a 86400 segundos"},
  };
  return r;
}

// The two window bounds are marked runs_anyway, so a malformed time is reported with blocks false
// and ProblemsOfJob drops it. A bound left blank passes here; Check(const BackupJob&) compares the
// pair.
const std::vector<Rule>& jobRules() {
  static const std::vector<Rule> r = {
      idRule(),
      nameRule("name"),
      nameRule("customer"),
      {.key = "kind",
       .kind = K::OneOf,
       .label = "tipo de backup",
       .values = {"full", "incremental"},
       .message = "use full ou incremental"},
      {.key = "retention_count",
       .kind = K::Range,
       .label = "retenção",
       .min = 1,
       .max = 1000,
       .message = "mantenha de 1 a 1000 backups",
       .zero_means = "sem limite"},
      {.key = "allowed_window_start",
       .kind = K::Pattern,
       .label = "início da janela",
       .pattern = kHHMMPattern,
       .message = "use HH:MM, como 22:00",
       .runs_anyway = true},
      {.key = "allowed_window_end",
       .kind = K::Pattern,
       .label = "fim da janela",
       .pattern = kHHMMPattern,
       .message = "use HH:MM, como 06:00",
       .runs_anyway = true},
      {.key = "retry_count",
       .kind = K::Range,
       .label = "tentativas",
       .min = 1,
       .max = 10,
       .message = "use de 1 a 10 tentativas",
       .zero_means = "uma tentativa"},
      {.key = "retry_interval_sec",
       .kind = K::Range,
       .label = "intervalo entre tentativas",
       .min = 1,
       .max = 86400,
       .message = "use de 1 a 86400 segundos",
       .zero_means = "300"},
      {.key = "verify_stored_copy",
       .kind = K::OneOf,
       .label = "testar a cópia guardada",
       .values = {"never", "after_each", "weekly"},
       .message = "use never, after_each ou weekly"},
      {.key = "alarm_after_hours",
       .kind = K::Range,
       .label = "aviso sem backup",
       .min = 1,
       .max = 24 * 366,
       .message = "use de 1 a 8784 horas",
       .zero_means = "desligado"},
  };
  return r;
}

// Holds the fields of the nested smtp record, reported with the prefix "smtp."; port 0 passes and
// leaves the choice to the security mode.
const std::vector<Rule>& smtpRules() {
  static const std::vector<Rule> r = {
      {.key = "port",
       .kind = K::Range,
       .label = "porta",
       .min = 1,
       .max = 65535,
       .message = "use um número de 1 a 65535",
       .zero_means = "a porta do modo de segurança"},
      {.key = "security",
       .kind = K::OneOf,
       .label = "segurança",
       .values = {"starttls", "tls", "none"},
       .message = "use starttls, tls ou none"},
  };
  return r;
}

const std::vector<Rule>& notificationRules() {
  static const std::vector<Rule> r = {
      {.key = "notify_on",
       .kind = K::OneOf,
       .label = "quando avisar",
       .values = {"failure", "always"},
       .message = "use failure ou always"},
  };
  return r;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "ação" is 6
// bytes but counts as 4, so accents do not use up a name's limit.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Numbers are judged by Range alone; a rule of another kind put on a numeric field lets everything
// through.
bool passes(const Rule& r, int64_t v) {
  if (r.kind != K::Range) return true;
  // Must come before the range test: with min 1, a documented 0 would otherwise be refused.
  if (v == 0 && r.zero_means) return true;
  return v >= r.min && v <= r.max;
}

// Text is judged by Chars, Pattern and OneOf; a Range rule put on a text field accepts everything.
bool passes(const Rule& r, const std::string& v) {
  // Blank text is settled here for each kind, so an optional Pattern or OneOf field may be empty
  // or hold only spaces.
  if (TrimSpace(v).empty()) return !r.required;
  switch (r.kind) {
    case K::Chars:
      // Counts the text as written, with any spaces around it.
      return static_cast<int64_t>(countChars(v)) <= r.max;
    case K::Pattern: {
      RE2 re(r.pattern);
      // The value is not trimmed first, so " 22:00" fails where a OneOf value with the same space
      // would pass.
      return RE2::FullMatch(v, re);
    }
    case K::OneOf: {
      // Forgives case and surrounding spaces: " Weekly " matches "weekly". The record keeps its
      // own spelling, so whoever reads the value must allow for that too.
      std::string low = ToLowerASCII(TrimSpace(v));
      for (const auto& want : r.values) {
        if (low == want) return true;
      }
      return false;
    }
    case K::Range:
      return true;
  }
  return true;
}

// A file may hold 0 where the form has its own default, so the file's reader is told what 0 means.
std::string fileMessage(const Rule& r) {
  // For a port this gives "use um número de 1 a 65535 (0: 3050)"; without zero_means the message
  // stays as it is.
  if (!r.zero_means) return r.message;
  return fmt::format("{} (0: {})", r.message, r.zero_means);
}

// Walks a record's fields and collects those its table refuses.
struct Checker {
  // Not owned: the table must outlive the walk.
  std::span<const Rule> rules;
  const char* list;
  std::string id;
  // A reference to the caller's list, which is why the const call operator can still append to it.
  std::vector<Problem>& out;
  std::string prefix{};  // for nested records: "gbak_options."

  // Compares as string_view because comparing the two char pointers would compare addresses. Null
  // means the field has no rule and is accepted.
  const Rule* find(const char* key) const {
    for (const auto& r : rules) {
      if (std::string_view(r.key) == key) return &r;
    }
    return nullptr;
  }
  // Called by detail::fields once per field, with the field's own type.
  template <class T>
  void operator()(const char* key, const T& v) const {
    // Other types, such as nested records and lists, are skipped at compile time. They need a
    // checkRecord call of their own, or their rules never run.
    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::string>) {
      const Rule* r = find(key);
      if (r && !r->new_only && !passes(*r, v))
        out.push_back({list, id, prefix + key, r->label, fileMessage(*r), !r->runs_anyway});
    }
  }
};

// Problems come out in the order detail::fields visits the record, not in the order of the table;
// FirstProblem depends on that order.
template <class R>
void checkRecord(const R& rec, std::span<const Rule> rules, const char* list, std::string id,
                 std::vector<Problem>& out, std::string prefix = {}) {
  fields(rec, Checker{rules, list, std::move(id), out, std::move(prefix)});
}

// Actions have no id, so the place goes into the field name: the second one gives
// "pre_actions[1].wait_sec", under the id of the job.
void checkActions(const std::vector<BackupAction>& actions, const char* key, const std::string& jobID,
                  std::vector<Problem>& out) {
  for (size_t i = 0; i < actions.size(); ++i) {
    checkRecord(actions[i], actionRules(), "backup_jobs", jobID, out, fmt::format("{}[{}].", key, i));
  }
}

// The plan must start with the whole database and have no gap: a level N builds on the newest N-1.
void checkLevels(const BackupJob& r, std::vector<Problem>& out) {
  for (size_t i = 0; i < r.levels.size(); ++i) {
    checkRecord(r.levels[i], levelRules(), "backup_jobs", r.id, out, fmt::format("levels[{}].", i));
  }
  // The chain matters only to an incremental job, but the levels of any job have been
  // range-checked above.
  if (!r.Incremental()) return;
  auto problem = [&](std::string message) {
    out.push_back({"backup_jobs", r.id, "levels", "níveis", std::move(message)});
  };
  // Sorted and without repeats, which the search for a gap below relies on.
  std::set<int64_t> seen;
  for (const auto& l : r.levels) {
    if (!seen.insert(l.level).second) problem(fmt::format("o nível {} aparece duas vezes", l.level));
  }
  // Without level 0 the walk below would stop at its first step and name the same gap again, so
  // this returns early. An incremental job with no levels ends here too.
  if (!seen.contains(0)) {
    problem("inclua o nível 0 (a base inteira), de que os outros dependem");
    return;
  }
  // Walks the sorted levels beside a counter. With 0, 1 and 3, want is 2 when have is 3, so level
  // 2 is named as missing. Only the first gap is reported.
  for (int64_t want = 0; int64_t have : seen) {
    if (have != want) {
      problem(fmt::format("falta o nível {}, de que o nível {} depende", want, have));
      break;
    }
    ++want;
  }
}

// Writes only what the rule's kind uses. runs_anyway is not exported, and required and new_only
// appear only when true, so a reader must take a missing key as false.
nlohmann::json ruleJSON(const Rule& r) {
  nlohmann::json j = {{"label", r.label}, {"message", r.message}};
  switch (r.kind) {
    case K::Range:
      j["min"] = r.min;
      j["max"] = r.max;
      if (r.zero_means) j["zero_means"] = r.zero_means;
      break;
    case K::Chars:
      j["max_chars"] = r.max;
      break;
    case K::Pattern:
      j["pattern"] = r.pattern;
      break;
    case K::OneOf:
      j["one_of"] = r.values;
      break;
  }
  if (r.required) j["required"] = true;
  if (r.new_only) j["new_only"] = true;
  return j;
}

nlohmann::json tableJSON(const std::vector<Rule>& rules) {
  // Starts as an object so that an empty table would still be {} and not null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& r : rules) j[r.key] = ruleJSON(r);
  return j;
}

}  // namespace

// Builds the path that names a problem, such as "backup_jobs[loja].retention_count", or
// "cloud_profiles[#2].bucket" for a record without an id. CheckYAML compares these strings, so a
// change of format affects which problems it drops as repeats.
std::string Problem::Where() const {
  std::string where = list;
  if (!id.empty()) {
    where += "[" + id + "]";
  } else if (index >= 0) {
    where += fmt::format("[#{}]", index);
  }
  return field.empty() ? where : where + "." + field;
}

std::string Problem::Text() const {
  if (label.empty()) return fmt::format("{}: {}", Where(), message);
  return fmt::format("{} ({}): {}", Where(), label, message);
}

std::vector<Problem> Check(const AppSettings& r) {
  std::vector<Problem> out;
  checkRecord(r, appRules(), "app", "", out);
  return out;
}

std::vector<Problem> Check(const FirebirdProfile& r) {
  std::vector<Problem> out;
  checkRecord(r, firebirdRules(), "firebird_profiles", r.id, out);
  return out;
}

std::vector<Problem> Check(const CloudProfile& r) {
  std::vector<Problem> out;
  checkRecord(r, cloudRules(), "cloud_profiles", r.id, out);
  // A folder destination needs base_path and any other needs a bucket, so just one of the two is
  // demanded.
  if (r.IsLocal()) {
    std::string base = TrimSpace(r.base_path);
    // A relative folder would follow whatever working folder the program was started from.
    if (base.empty()) {
      out.push_back({"cloud_profiles", r.id, "base_path", "pasta local", "informe a pasta local"});
    } else if (!PathOf(base).is_absolute()) {
      out.push_back({"cloud_profiles", r.id, "base_path", "pasta local",
                     "use um caminho absoluto (por exemplo /srv/backups)"});
    }
  } else if (TrimSpace(r.bucket).empty()) {
    out.push_back({"cloud_profiles", r.id, "bucket", "bucket", "informe o nome do bucket"});
  }
  return out;
}

std::vector<Problem> Check(const BackupJob& r) {
  std::vector<Problem> out;
  checkRecord(r, jobRules(), "backup_jobs", r.id, out);
  checkRecord(r.gbak_options, gbakRules(), "backup_jobs", r.id, out, "gbak_options.");
  checkRecord(r.retention, ageRules(), "backup_jobs", r.id, out, "retention.");
  checkActions(r.pre_actions, "pre_actions", r.id, out);
  checkActions(r.post_actions, "post_actions", r.id, out);
  checkLevels(r, out);
  // Blank is tested as passes does it, trimmed, so a bound of spaces counts as missing here too.
  bool start = !TrimSpace(r.allowed_window_start).empty();
  bool end = !TrimSpace(r.allowed_window_end).empty();
  // The problem is put on the missing bound: "22:00" with no end names allowed_window_end. The
  // final false is blocks, so the job still runs.
  if (start != end) {
    out.push_back({"backup_jobs", r.id, start ? "allowed_window_end" : "allowed_window_start", "janela",
                   "informe início e fim da janela, ou deixe os dois vazios", false});
  }
  return out;
}

std::vector<Problem> Check(const Notifications& r) {
  std::vector<Problem> out;
  checkRecord(r, notificationRules(), "notifications", "", out);
  checkRecord(r.smtp, smtpRules(), "notifications", "", out, "smtp.");
  return out;
}

std::vector<Problem> Check(const File& f) {
  std::vector<Problem> out;
  auto add = [&](std::vector<Problem> more) { out.insert(out.end(), more.begin(), more.end()); };
  // A record without an id can only be told from its neighbours by its place.
  auto addList = [&](const auto& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      auto more = Check(list[i]);
      if (list[i].id.empty()) {
        // The place counts from 0 and is given only to records without an id, since Where prefers
        // the id.
        for (auto& p : more) p.index = static_cast<int64_t>(i);
      }
      add(std::move(more));
    }
  };
  add(Check(f.app));
  addList(f.firebird_profiles);
  addList(f.cloud_profiles);
  addList(f.backup_jobs);
  add(Check(f.notifications));
  return out;
}

Result<std::vector<Problem>> CheckYAML(const std::string& text) {
  std::vector<Problem> out;
  auto f = FromYAML(text, out);
  // Text that cannot be read as a whole fails here; single unreadable values arrive in out instead
  // and checking goes on.
  if (!f) return Fail(f.error());
  // Marks where the reading problems end. Only those are compared below, so two rule problems on
  // one field both stay.
  const size_t unreadable = out.size();
  // A value that could not be read is named once, not again for the zero values it left.
  for (auto& p : Check(**f)) {
    const std::string where = p.Where();
    // An unreadable record also silences its fields: "retention" covers "retention.daily". The
    // added dot keeps a key from covering another that merely starts with the same letters.
    auto same = [&](const Problem& u) { return where == u.Where() || where.starts_with(u.Where() + "."); };
    if (std::none_of(out.begin(), out.begin() + unreadable, same)) out.push_back(std::move(p));
  }
  return out;
}

// Applies idRule directly, because Checker passes over new_only rules. A blank id fails as well,
// since the rule is required.
Status CheckNewID(const std::string& id) {
  const Rule r = idRule();
  if (passes(r, id)) return Ok();
  return Fail(InvalidField("id", fmt::format("{}: {}", r.label, r.message)));
}

std::string JoinProblems(const std::vector<Problem>& problems) {
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "; ") + p.Text();
  return out;
}

// Reports only the front of the list, so the order in which a Check overload adds its problems
// decides what the user sees first.
Status FirstProblem(const std::vector<Problem>& problems) {
  if (problems.empty()) return Ok();
  const auto& p = problems.front();
  return Fail(InvalidField(p.field, fmt::format("{}: {}", p.label, p.message)));
}

// Needs the whole File, because it looks for other records by id, which Check on a single job
// cannot do.
std::vector<Problem> CopyToProblems(const File& f, const BackupJob& job) {
  std::vector<Problem> out;
  std::set<std::string> seen;
  auto problem = [&](std::string message) {
    out.push_back({.list = "backup_jobs",
                   .id = job.id,
                   .field = "copy_to",
                   .label = "também guardar em",
                   .message = std::move(message),
                   .blocks = true});
  };
  for (const auto& id : job.copy_to) {
    // Tested first, so the main destination is never added to seen and gets this message each time
    // it is listed. An unknown id listed twice is "não encontrado" once, then "aparece duas
    // vezes".
    if (id == job.cloud_profile_id) {
      problem(fmt::format("o destino {} já é o principal deste backup", Quote(id)));
    } else if (!seen.insert(id).second) {
      problem(fmt::format("o destino {} aparece duas vezes", Quote(id)));
    } else if (!f.CloudProfileByID(id)) {
      problem(fmt::format("destino {} não encontrado", Quote(id)));
    }
  }
  return out;
}

// Gathers the problems of the job and of each profile it refers to, then keeps those that block.
// Faults in profiles the job does not use have no effect on it.
std::vector<Problem> ProblemsOfJob(const File& f, const BackupJob& job) {
  std::vector<Problem> all = Check(job);
  if (auto p = f.FirebirdProfileByID(job.firebird_profile_id); p) {
    auto more = Check(**p);
    all.insert(all.end(), more.begin(), more.end());
  }
  if (auto c = f.CloudProfileByID(job.cloud_profile_id); c) {
    auto more = Check(**c);
    all.insert(all.end(), more.begin(), more.end());
  }
  for (const auto& p : CopyToProblems(f, job)) all.push_back(p);
  for (const auto& id : job.copy_to) {
    // The main destination was checked above, so it is skipped here to avoid naming its problems
    // twice. An id with no profile has already been named by CopyToProblems.
    if (auto c = f.CloudProfileByID(id); c && id != job.cloud_profile_id) {
      auto more = Check(**c);
      all.insert(all.end(), more.begin(), more.end());
    }
  }
  std::vector<Problem> out;
  for (auto& p : all) {
    if (p.blocks) out.push_back(std::move(p));
  }
  return out;
}

// One table per kind of record, with nested records at the top level instead of inside
// backup_jobs. "actions" serves both pre_actions and post_actions.
nlohmann::json RulesJSON() {
  return {{"app", tableJSON(appRules())},
          {"firebird_profiles", tableJSON(firebirdRules())},
          {"cloud_profiles", tableJSON(cloudRules())},
          {"backup_jobs", tableJSON(jobRules())},
          {"gbak_options", tableJSON(gbakRules())},
          {"retention", tableJSON(ageRules())},
          {"levels", tableJSON(levelRules())},
          {"actions", tableJSON(actionRules())},
          {"smtp", tableJSON(smtpRules())},
          {"notifications", tableJSON(notificationRules())}};
}

}  // namespace tarnwell::config
