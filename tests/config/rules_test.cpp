// The field rules: what each table refuses, what 0 and empty mean, and what the pages are served.
#include "config/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace tarnwell::config {
namespace {

// Feeds single records, a whole config and raw YAML text to the field rules and compares the exact
// Portuguese wording that comes back. Record tests flatten each Problem to "field: message", so
// one vector comparison covers which field is named, the text, the order and that nothing extra is
// reported. Whole-file tests use the Problem's own Text() instead, which adds the record path and,
// for rule problems, a label in parentheses. The last test reads the same limits as JSON, the form
// in which the pages get them. The tests share no state, and a change to a message, a bound or the
// order of checks has to be made here too.
std::vector<std::string> texts(const std::vector<Problem>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.field + ": " + p.message);
  return out;
}

using Texts = std::vector<std::string>;

// Each case changes a job that is valid apart from the edit, so the wanted list is the edit's
// whole effect. An empty list means the values are accepted.
TEST(Rules, JobFieldsRefusedAndDefaultsKept) {
  struct Case {
    const char* what;
    std::function<void(BackupJob&)> edit;
    Texts want;
  } cases[] = {
      {"zero values are the documented defaults", [](BackupJob&) {}, {}},
      {"a negative retention",
       [](BackupJob& j) { j.retention_count = -5; },
       {"retention_count: mantenha de 1 a 1000 backups (0: sem limite)"}},
      {"retention at the top of its range", [](BackupJob& j) { j.retention_count = 1000; }, {}},
      {"retention past it",
       [](BackupJob& j) { j.retention_count = 1001; },
       {"retention_count: mantenha de 1 a 1000 backups (0: sem limite)"}},
      {"retries and their wait",
       [](BackupJob& j) {
         // Two faults in one edit show that checking goes on after the first: 11 is one past the
         // top of 10, and -1 is below the range.
         j.retry_count = 11;
         j.retry_interval_sec = -1;
       },
       {"retry_count: use de 1 a 10 tentativas (0: uma tentativa)",
        "retry_interval_sec: use de 1 a 86400 segundos (0: 300)"}},
      {"the alarm",
       [](BackupJob& j) { j.alarm_after_hours = 8785; },
       {"alarm_after_hours: use de 1 a 8784 horas (0: desligado)"}},
      {"a window bound that is no time",
       [](BackupJob& j) {
         // Hours end at 23, so 24:00 is refused while 06:00 passes. Both bounds are filled in, so
         // the message about half a window must not appear as well.
         j.allowed_window_start = "24:00";
         j.allowed_window_end = "06:00";
       },
       {"allowed_window_start: use HH:MM, como 22:00"}},
      {"half a window",
       [](BackupJob& j) { j.allowed_window_start = "22:00"; },
       {"allowed_window_end: informe início e fim da janela, ou deixe os dois vazios"}},
      {"a name of 60 characters with accents",
       [](BackupJob& j) {
         // In UTF-8 this letter takes two bytes, so the name is 120 bytes long and still accepted:
         // the limit of 60 counts characters, not bytes.
         for (int i = 0; i < 60; ++i) j.name += "ç";
       },
       {}},
      {"a name of 61",
       [](BackupJob& j) { j.name = std::string(61, 'n'); },
       {"name: use no máximo 60 caracteres"}},
      {"the server route in any case", [](BackupJob& j) { j.gbak_options.service_manager = " OFF "; }, {}},
      {"an unknown route",
       [](BackupJob& j) { j.gbak_options.service_manager = "always"; },
       {"gbak_options.service_manager: use auto, on ou off"}},
      {"too many gbak workers",
       [](BackupJob& j) { j.gbak_options.parallel = 65; },
       {"gbak_options.parallel: use de 1 a 64 processos (0: um por núcleo)"}},
      {"an action of no known type",
       [](BackupJob& j) { j.post_actions = {{.type = "reboot"}}; },
       {"post_actions[0].type: use kill_app, start_app ou command"}},
      {"an unknown copy test",
       [](BackupJob& j) { j.verify_stored_copy = "daily"; },
       {"verify_stored_copy: use never, after_each ou weekly"}},
      {"an unknown kind", [](BackupJob& j) { j.kind = "differential"; }, {"kind: use full ou incremental"}},
      {"a level plan 0-1-2",
       [](BackupJob& j) {
         j.kind = "incremental";
         // Listed as 0, 2, 1 on purpose: the order in the list does not matter, only that no level
         // below the highest is absent.
         j.levels = {{0, "0 1 * * 0"}, {2, "0 * * * *"}, {1, "0 1 * * *"}};
       },
       {}},
      {"levels without the whole database",
       [](BackupJob& j) {
         j.kind = "incremental";
         // Without level 0 there is one message about the base, not a second one about a gap.
         j.levels = {{1, "0 1 * * *"}};
       },
       {"levels: inclua o nível 0 (a base inteira), de que os outros dependem"}},
      {"a gap and a repeat",
       [](BackupJob& j) {
         j.kind = "incremental";
         // Level 2 stands twice and level 1 is absent. The repeat is reported before the gap, and
         // the gap only once although two entries depend on it.
         j.levels = {{0, "@weekly"}, {2, "@hourly"}, {2, "@daily"}};
       },
       {"levels: o nível 2 aparece duas vezes", "levels: falta o nível 1, de que o nível 2 depende"}},
      {"a level out of range and one without a schedule",
       [](BackupJob& j) {
         // The kind is matched in any case: no message about the kind is wanted, and the level
         // checks still run.
         j.kind = "INCREMENTAL";
         // The index in levels[1] is the place in the list, not the level number. A schedule of
         // one blank counts as empty. Level 10 is out of range yet still takes part in the gap
         // check, which names just the first missing level, 1, rather than 1 to 9.
         j.levels = {{0, "@weekly"}, {10, " "}};
       },
       {"levels[1].level: use um nível de 0 a 9", "levels[1].schedule: informe quando este nível roda",
        "levels: falta o nível 1, de que o nível 10 depende"}},
      // An id is how records refer to each other: a hand-written one is kept.
      {"an id written by hand before the rule", [](BackupJob& j) { j.id = "ERP Matriz"; }, {}},
  };
  for (const auto& c : cases) {
    // A new job for each case, so one edit cannot leak into the next.
    BackupJob j{.id = "daily"};
    c.edit(j);
    EXPECT_EQ(texts(Check(j)), c.want) << c.what;
  }
}

TEST(Rules, ConnectionsDestinationsAndTheRest) {
  FirebirdProfile fb{.id = "fb", .port = 0, .database = "/d.fdb"};
  EXPECT_EQ(texts(Check(fb)), Texts{}) << "port 0 is 3050";
  fb.port = 70000;
  // A blank path counts as none, so this is reported together with the port.
  fb.database = " ";
  EXPECT_EQ(texts(Check(fb)),
            (Texts{"port: use um número de 1 a 65535 (0: 3050)", "database: informe o arquivo da base"}));

  // The provider is written with a capital and still gets the rule for local folders, which
  // refuses a relative path.
  CloudProfile local{.id = "d", .provider = "Local", .base_path = "backups"};
  EXPECT_EQ(texts(Check(local)), Texts{"base_path: use um caminho absoluto (por exemplo /srv/backups)"});
  CloudProfile bucket{.id = "s3", .provider = "minio"};
  EXPECT_EQ(texts(Check(bucket)), Texts{"bucket: informe o nome do bucket"});

  File f;
  // Mixed case is accepted here: four fields are set below and only three problems are wanted.
  f.app.secret_store = "Systemd-Creds";
  f.app.history_keep = -1;
  f.notifications.smtp.security = "ssl";
  f.notifications.notify_on = "never";
  auto all = Check(f);
  // Must be an ASSERT, since the lines below index the list. The wanted order is that of the
  // checks, not of the assignments above: notify_on is set last but reported second.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Text(), "app.history_keep (histórico): guarde de 1 a 10000 execuções (0: 100)");
  EXPECT_EQ(all[1].Text(), "notifications.notify_on (quando avisar): use failure ou always");
  EXPECT_EQ(all[2].Text(), "notifications.smtp.security (segurança): use starttls, tls ou none");
}

TEST(Rules, DestinationRateLimits) {
  const std::string up = "max_upload_kbps: use de 1 a 10000000 KB/s (0: sem limite)";
  const std::string down = "max_download_kbps: use de 1 a 10000000 KB/s (0: sem limite)";
  struct Case {
    int64_t upload, download;
    Texts want;
  } cases[] = {
      {0, 0, {}},    {1, 8192, {}},      {10000000, 10000000, {}},
      {-1, 0, {up}}, {0, -8192, {down}}, {10000001, -1, {up, down}},
  };
  // Both ends of the range, 1 and 10000000, are allowed and 0 passes as no limit. In the last case
  // 10000001 and -1 are both refused, upload first.
  for (const auto& c : cases) {
    CloudProfile p{.id = "s3", .provider = "minio", .bucket = "b"};
    p.max_upload_kbps = c.upload;
    p.max_download_kbps = c.download;
    EXPECT_EQ(texts(Check(p)), c.want) << c.upload << " / " << c.download;
  }
  auto j = RulesJSON()["cloud_profiles"]["max_upload_kbps"];
  // The minimum stays 1 although 0 is valid. What 0 means is served under its own key, so a page
  // has to let 0 through before it applies the minimum.
  EXPECT_EQ(j["min"], 1);
  EXPECT_EQ(j["zero_means"], "sem limite");
}

TEST(Rules, FirstProblemIsAnInvalidFieldAndNewIDsAreJudged) {
  // FirstProblem turns the list into a single status: an error for the first entry, success for an
  // empty list.
  auto st = FirstProblem(Check(BackupJob{.id = "j", .retention_count = -5}));
  ASSERT_FALSE(st);
  const auto* inv = st.error().Find<kind::Invalid>();
  ASSERT_NE(inv, nullptr);
  // The error keeps the field's key for code to match on, while its text shows the label
  // "retenção" to the user.
  EXPECT_EQ(inv->field, "retention_count");
  EXPECT_EQ(st.error().Text(), "retenção: mantenha de 1 a 1000 backups (0: sem limite)");
  EXPECT_TRUE(FirstProblem({}));

  // One id for each way to fail: empty, capitals, a space, a letter outside ASCII, and dots with a
  // slash. Check(BackupJob) accepts "ERP Matriz" above, so this rule applies only where CheckNewID
  // is called.
  for (const char* bad : {"", "ERP", "a b", "ç", "x/../y"}) {
    auto id = CheckNewID(bad);
    ASSERT_FALSE(id) << bad;
    ASSERT_NE(id.error().Find<kind::Invalid>(), nullptr);
    EXPECT_EQ(id.error().Find<kind::Invalid>()->field, "id");
  }
  // The length limit is inclusive: 64 characters pass and 65 do not.
  EXPECT_TRUE(CheckNewID(std::string(64, 'a')));
  EXPECT_FALSE(CheckNewID(std::string(65, 'a')));
  EXPECT_TRUE(CheckNewID("erp_matriz-2"));
}

// A hand-edited file: every value the program refuses is named by record and field, whether the reader
// cannot take it (the file then does not load) or the rules refuse it; a record without an id by its place.
TEST(Rules, AFileNamesEveryRefusedValue) {
  struct Case {
    const char* what;
    const char* yaml;
    Texts want;
  } cases[] = {
      {"three bad values",
       "firebird_profiles:\n"
       "  - {database: /d.fdb, port: 70000}\n"
       "  - {id: erp, database: /e.fdb, port: abc}\n"
       "backup_jobs:\n"
       "  - {id: diario, retention_count: -5}\n",
       {"firebird_profiles[erp].port: use um número inteiro (está `abc`, linha 3); o arquivo não é lido "
        "enquanto isso",
        "firebird_profiles[#0].port (porta): use um número de 1 a 65535 (0: 3050)",
        "backup_jobs[diario].retention_count (retenção): mantenha de 1 a 1000 backups (0: sem limite)"}},
      {"values in nested records and lists",
       "backup_jobs:\n"
       "  - id: diario\n"
       "    gbak_options: {service_manager: sempre, verbose: talvez}\n"
       "    pre_actions: [{type: kill_app, wait_sec: cinco}]\n"
       "notifications: {smtp: {to: a@b}}\n",
       {"backup_jobs[diario].gbak_options.verbose: use true ou false (está `talvez`, linha 3); o arquivo não "
        "é lido "
        "enquanto isso",
        "backup_jobs[diario].pre_actions[0].wait_sec: use um número inteiro (está `cinco`, linha 4); o "
        "arquivo não é "
        "lido enquanto isso",
        "notifications.smtp.to: use uma lista, como [a, b] (está `a@b`, linha 5); o arquivo não é lido "
        "enquanto isso",
        "backup_jobs[diario].gbak_options.service_manager (backup pelo servidor): use auto, on ou off"}},
      {"a field that cannot be read is named once",
       "firebird_profiles:\n  - {id: fb, database: [a, b]}\n",
       {"firebird_profiles[fb].database: use um texto (está uma lista, linha 2); o arquivo não é lido "
        "enquanto isso"}},
      {"a whole list that is something else",
       "backup_jobs: {id: j}\n",
       {"backup_jobs: use uma lista, como [a, b] (está um registro, linha 1); o arquivo não é lido enquanto "
        "isso"}},
      {"a record of a list that is something else",
       "firebird_profiles: [fb]\nbackup_jobs:\n  - {id: j, post_actions: [limpar]}\n",
       {"firebird_profiles[#0]: use um registro (chave: valor) (está `fb`, linha 1); o arquivo não é lido "
        "enquanto isso",
        "backup_jobs[j].post_actions[0]: use um registro (chave: valor) (está `limpar`, linha 3); o arquivo não "
        "é lido enquanto isso"}},
  };
  for (const auto& c : cases) {
    auto problems = CheckYAML(c.yaml);
    // Refused values are the result of CheckYAML, not its error. It fails only when the text is
    // not YAML at all, as with the unclosed bracket at the end of this test.
    ASSERT_TRUE(problems) << c.what << ": " << problems.error().Text();
    Texts got;
    for (const auto& p : *problems) got.push_back(p.Text());
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Loading the same file stops at the first value it cannot take, and says where that is.
  auto strict = FromYAML(cases[0].yaml);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(),
            "parse config: line 3: firebird_profiles[erp].port: cannot read `abc` as an integer");
  EXPECT_FALSE(CheckYAML("app: [unclosed\n"));
}

// The pages check with what they are served: the same ranges and patterns that judge a save.
TEST(Rules, ServedToThePages) {
  auto j = RulesJSON();
  // The whole object is compared, so an added or renamed key fails here. The message lacks the
  // "(0: 3050)" seen in the problem texts, because that part travels as zero_means.
  EXPECT_EQ(j["firebird_profiles"]["port"], (nlohmann::json{{"label", "porta"},
                                                            {"message", "use um número de 1 a 65535"},
                                                            {"min", 1},
                                                            {"max", 65535},
                                                            {"zero_means", "3050"}}));
  EXPECT_EQ(j["backup_jobs"]["retention_count"]["max"], 1000);
  EXPECT_EQ(j["backup_jobs"]["name"]["max_chars"], 60);
  EXPECT_EQ(j["backup_jobs"]["id"]["pattern"], "^[a-z0-9_-]{1,64}$");
  // Tells the pages to apply the pattern to new ids only. Without it they would refuse a record
  // whose older id the program keeps.
  EXPECT_EQ(j["backup_jobs"]["id"]["new_only"], true);
  EXPECT_EQ(j["backup_jobs"]["allowed_window_end"]["pattern"], "^([01][0-9]|2[0-3]):[0-5][0-9]$");
  EXPECT_EQ(j["gbak_options"]["service_manager"]["one_of"], (nlohmann::json{"auto", "on", "off"}));
}

}  // namespace
}  // namespace tarnwell::config
