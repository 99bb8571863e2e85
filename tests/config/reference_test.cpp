// The configuration's reference and its example, held to the field lists and the rules: a field without a
// description, a description of a field that is gone, a rule the reference does not show, an example that
// does not load or leaves a field out, each fails here.
#include "config/reference.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "config/config.h"
#include "config/rules.h"
#include "scheduler/cron.h"

namespace tarnwell::config {
namespace {

std::map<std::string, FieldDoc> byPath() {
  std::map<std::string, FieldDoc> out;
  for (auto& d : Reference()) out[d.path] = d;
  return out;
}

TEST(Reference, EveryFieldIsDescribedAndEveryDescriptionIsAField) {
  auto ref = byPath();
  ASSERT_GT(ref.size(), 80u);
  for (const auto& [path, d] : ref) {
    EXPECT_FALSE(d.description.empty()) << path << " has no description in config/reference.cpp";
    bool record = d.type == "registro" || d.type == "lista de registros";
    EXPECT_EQ(d.example.empty(), record) << path << ": a value has an example, a record none";
    if (path.ends_with("_ref")) {
      EXPECT_NE(d.description.find("tarnwell secret set"), std::string::npos) << path;
    }
  }
  for (const auto& path : DescribedPaths()) {
    EXPECT_TRUE(ref.contains(path)) << "the description of " << path << " names no field of config/fields.h";
  }
}

// What the walk reads from the records and the rules, for a field of each kind.
TEST(Reference, TypesDefaultsAndRulesComeFromTheProgram) {
  struct Case {
    const char* path;
    const char* type;
    const char* value;
    const char* means;
    const char* fresh;  // what a file the program makes holds
    const char* accepts;
  } cases[] = {
      {"backup_jobs[].retention_count", "inteiro", "0", "sem limite", "", "1 a 1000; 0: sem limite"},
      {"firebird_profiles[].port", "inteiro", "0", "3050", "", "1 a 65535; 0: 3050"},
      {"backup_jobs[].gbak_options.service_manager", "texto", "auto", "", "", "auto, on, off"},
      {"backup_jobs[].pre_actions[].type", "texto", "\"\"", "", "",
       "obrigatório; kill_app, start_app, command"},
      {"app.timezone", "texto", "\"\"", "o fuso do sistema, também para um nome que não existe",
       "America/Sao_Paulo", ""},
      {"app.check_updates", "true/false", "null", "true", "", ""},
      {"app.start_minimized", "true/false", "false", "", "true", ""},
      {"notifications.smtp.to", "lista de textos", "[]", "", "", ""},
      {"notifications.webhooks", "lista de registros", "[]", "", "", ""},
      {"backup_jobs[].gbak_options", "registro", "", "", "", ""},
  };
  auto ref = byPath();
  for (const auto& c : cases) {
    ASSERT_TRUE(ref.contains(c.path)) << c.path;
    const auto& d = ref[c.path];
    EXPECT_EQ(d.type, c.type) << c.path;
    EXPECT_EQ(d.default_value, c.value) << c.path;
    EXPECT_EQ(d.default_means, c.means) << c.path;
    EXPECT_EQ(d.new_file_value, c.fresh) << c.path;
    EXPECT_EQ(d.accepts, c.accepts) << c.path;
  }
  // The actions after the backup are the same records as those before: described once.
  EXPECT_EQ(ref["backup_jobs[].post_actions"].fields_at, "backup_jobs[].pre_actions[]");
  EXPECT_FALSE(ref.contains("backup_jobs[].post_actions[].type"));
}

// Each rule table is the table of some records; every value, bound and pattern it holds is in the reference
// of that record's field.
TEST(Reference, EveryRuleIsShown) {
  const std::map<std::string, std::string> sectionOf = {
      {"app", "app"},
      {"firebird_profiles", "firebird_profiles[]"},
      {"cloud_profiles", "cloud_profiles[]"},
      {"backup_jobs", "backup_jobs[]"},
      {"gbak_options", "backup_jobs[].gbak_options"},
      {"retention", "backup_jobs[].retention"},
      {"levels", "backup_jobs[].levels[]"},
      {"actions", "backup_jobs[].pre_actions[]"},
      {"smtp", "notifications.smtp"},
      {"notifications", "notifications"},
  };
  auto ref = byPath();
  const nlohmann::json all = RulesJSON();
  for (const auto& [table, rules] : all.items()) {
    ASSERT_TRUE(sectionOf.contains(table)) << "rule table " << table << ": which records does it judge?";
    for (const auto& [key, rule] : rules.items()) {
      const std::string path = sectionOf.at(table) + "." + key;
      ASSERT_TRUE(ref.contains(path)) << path;
      const std::string& accepts = ref[path].accepts;
      std::vector<std::string> want;
      if (rule.contains("one_of")) want = rule["one_of"].get<std::vector<std::string>>();
      if (rule.contains("min"))
        want.push_back(fmt::format("{} a {}", rule["min"].get<int>(), rule["max"].get<int>()));
      if (rule.contains("zero_means")) want.push_back("0: " + rule["zero_means"].get<std::string>());
      if (rule.contains("max_chars")) want.push_back(std::to_string(rule["max_chars"].get<int>()));
      if (rule.contains("pattern")) want.push_back(rule["pattern"].get<std::string>());
      if (rule.value("required", false)) want.push_back("obrigatório");
      ASSERT_FALSE(want.empty()) << path << ": a rule the test does not know how to find";
      for (const auto& w : want)
        EXPECT_NE(accepts.find(w), std::string::npos) << path << " lacks " << w << ": " << accepts;
    }
  }
}

// Every key path of a YAML document, lists written as "[]", records described elsewhere under their path.
void keysOf(const YAML::Node& n, const std::string& at, const std::map<std::string, FieldDoc>& ref,
            std::set<std::string>& out) {
  for (const auto& kv : n) {
    std::string path = (at.empty() ? "" : at + ".") + kv.first.Scalar();
    out.insert(path);
    auto it = ref.find(path);
    std::string below = it != ref.end() && !it->second.fields_at.empty() ? it->second.fields_at : path;
    if (kv.second.IsMap()) keysOf(kv.second, below, ref, out);
    if (kv.second.IsSequence()) {
      if (it != ref.end() && it->second.fields_at.empty()) below += "[]";
      for (const auto& item : kv.second) {
        if (item.IsMap()) keysOf(item, below, ref, out);
      }
    }
  }
}

TEST(Example, LoadsPassesTheRulesAndHasEveryField) {
  const std::string text = ExampleYAML();
  auto problems = CheckYAML(text);
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_EQ(JoinProblems(*problems), "");
  auto f = FromYAML(text);
  ASSERT_TRUE(f) << f.error().Text();

  auto ref = byPath();
  std::set<std::string> keys;
  keysOf(YAML::Load(text), "", ref, keys);
  for (const auto& k : keys)
    EXPECT_TRUE(ref.contains(k)) << "the example writes " << k << ", which is no field";
  for (const auto& [path, d] : ref) EXPECT_TRUE(keys.contains(path)) << "the example leaves out " << path;
}

// What the example is for: one connection, a folder and a bucket, a scheduled job with retention and a
// pre-action, e-mail and a webhook, and references where the secrets would be.
TEST(Example, HoldsWhatItPromises) {
  const std::string text = ExampleYAML();
  auto loaded = FromYAML(text);
  ASSERT_TRUE(loaded);
  const File& f = **loaded;
  ASSERT_EQ(f.firebird_profiles.size(), 1u);
  ASSERT_EQ(f.cloud_profiles.size(), 2u);
  EXPECT_TRUE(f.cloud_profiles[0].IsLocal());
  EXPECT_FALSE(f.cloud_profiles[1].IsLocal());
  EXPECT_FALSE(f.cloud_profiles[1].bucket.empty());
  ASSERT_EQ(f.backup_jobs.size(), 2u);
  // The second job is the incremental one: its levels are what its schedules are.
  const BackupJob& hourly = f.backup_jobs[1];
  EXPECT_TRUE(hourly.Incremental());
  EXPECT_EQ(hourly.Schedules().size(), 3u);
  EXPECT_TRUE(scheduler::ScheduleOf(hourly));
  const BackupJob& job = f.backup_jobs[0];
  EXPECT_TRUE(job.enabled);
  EXPECT_TRUE(scheduler::Parse(job.schedule)) << job.schedule;
  EXPECT_GT(job.retention_count, 0);
  EXPECT_FALSE(job.pre_actions.empty());
  EXPECT_TRUE(f.FirebirdProfileByID(job.firebird_profile_id));
  EXPECT_TRUE(f.CloudProfileByID(job.cloud_profile_id));
  EXPECT_FALSE(f.notifications.smtp.host.empty());
  EXPECT_FALSE(f.notifications.smtp.to.empty());
  EXPECT_EQ(f.notifications.webhooks.size(), 1u);

  // Every secret is a reference in the store's naming, and the example says how to put it there.
  const auto refs = SecretRefs(f);
  EXPECT_EQ(refs.size(), 6u);
  RE2 name("[a-z0-9-]+(/[a-z0-9_-]+)+");
  for (const auto& r : refs) {
    EXPECT_TRUE(RE2::FullMatch(r, name)) << r;
    EXPECT_NE(text.find("tarnwell secret set " + r + "\n"), std::string::npos) << r;
  }
}

TEST(Reference, RoffEscapes) {
  struct Case {
    const char* in;
    bool literal;
    const char* want;
  } cases[] = {
      {"configuração", false, "configura\\[u00E7]\\[u00E3]o"},
      {"MinIO…", false, "MinIO\\[u2026]"},
      {".fbk gravado", false, "\\&.fbk gravado"},
      {"'aspas'", false, "\\&'aspas'"},
      {"C:\\Dados", false, "C:\\eDados"},
      {"--to COFRE", true, "\\-\\-to COFRE"},
      {"e-mail", false, "e-mail"},
  };
  for (const auto& c : cases) EXPECT_EQ(Roff(c.in, c.literal), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwell::config
