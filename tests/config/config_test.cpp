/*
 * Holds the configuration's loading, saving, lookups and checks to exact values and texts. The
 * ConfigFile fixture points APPDATA to a temporary folder, so Load, LoadOrCreate and Save work on
 * the same config.yaml that its write method fills by hand. populated supplies a document of
 * values that are hard to quote, which is compared after passing through YAML, JSON and a Python
 * reader. The tests in the Config group need no file: they work on text and records in memory, or
 * on environment variables. Results are checked before use in most places, and a double star on
 * one reaches the File itself.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/rules.h"
#include "process/process.h"
#include "platform/file.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::config;
namespace fs = std::filesystem;

namespace {

// Every field set, with texts a careless writer would let another YAML reader take for something else.
File populated() {
  // Several texts below look like other types when unquoted in YAML 1.1: yes and on are booleans,
  // null and ~ are nulls, 2026-01-01 is a date, and 0123 is the octal number 83. A writer that
  // drops the quotes therefore changes the value, and the comparisons notice.
  File f;
  f.app = {.staging_dir = "/var/tmp/stage dir",
           .log_level = "debug",
           .timezone = "America/New_York",
           .history_keep = 250,
           .start_with_windows = true,
           .start_minimized = false,
           .check_updates = false,
           .auto_install_updates = true,
           .update_base_url = "https://updates.example.test/tarnwell/",
           .mail_report_enabled = true,
           .mail_report_url = "http://127.0.0.1:8080"};
  // The second profile sets only three fields, so unset ones make the trip as well. Its name holds
  // a colon followed by a space, quotes and " #", which would start a mapping or a comment in
  // plain YAML.
  f.firebird_profiles = {
      {.id = "prod",
       .name = "yes",
       .host = "0123",
       .port = 3051,
       .database = "C:\\SYS\\BASE\\EMPRESA.FDB",
       .user = "SYSDBA",
       .password_ref = "fb/prod/password",
       .role = "on",
       .auth_plugin = "Srp256",
       .wire_crypt = true,
       .gbak_path = "/opt/firebird/bin/gbak"},
      {.id = "b", .name = "Conexão: \"aspas\" # não é comentário", .database = "null"},
  };
  f.cloud_profiles = {{.id = "s3",
                       .name = "~",
                       .provider = "minio",
                       .endpoint = "http://127.0.0.1:9000",
                       .region = "us-east-1",
                       .bucket = "backups",
                       .prefix = "/firebird/",
                       .base_path = "",
                       .path_style = true,
                       .access_key_ref = "cloud/s3/access_key",
                       .secret_ref = "cloud/s3/secret_key"}};
  // More traps for the writer: the path template starts with a brace, which opens a mapping when
  // unquoted; 22:30 is the base 60 number 1350 in YAML 1.1; and the retry interval is negative, so
  // its sign has to survive.
  BackupJob j{.id = "daily",
              .name = "2026-01-01",
              .firebird_profile_id = "prod",
              .cloud_profile_id = "s3",
              .enabled = true,
              .schedule = "0 2 * * *",
              .path_template = "{prefix}/{customer}/{job_name}_{HHmmss}.fbk",
              .customer = "ACME Ltda.",
              .retention_count = 7,
              .retention = {.daily = 7, .weekly = 4, .monthly = 12, .yearly = 3},
              .post_verify = true,
              .compress = true,
              .archive_password_ref = "job/daily/archive_password",
              .gbak_options = {.verbose = true, .garbage = false, .ignore = true, .transportable = true},
              .allowed_window_start = "08:00",
              .allowed_window_end = "22:30",
              .retry_count = 3,
              .retry_interval_sec = -1};
  j.pre_actions = {{.id = "a1",
                    .type = "kill_app",
                    .enabled = true,
                    .label = "Parar ERP",
                    .process_name = "erp.exe",
                    .wait_sec = 2,
                    .continue_on_error = true}};
  // The command holds quotes and a line break, so the writer has to keep a text of more than one
  // line.
  j.post_actions = {{.id = "a2", .type = "command", .command = "echo \"$TARNWELL_STATUS\"\nexit 0"},
                    {.id = "a3", .type = "start_app", .app_path = "/usr/bin/x", .arguments = "-v --flag=1"}};
  // The full job comes first, as the JSON checks read index 0. The second has nothing but an id
  // and carries the defaults of every other field.
  f.backup_jobs = {j, BackupJob{.id = "empty"}};
  return f;
}

// dir has to stay declared before appdata: members are initialized in that order and appdata takes
// its value from dir. They are destroyed in reverse, so the folder outlives the variable's guard.
class ConfigFile : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  testenv::ScopedEnv appdata{"APPDATA", dir.str()};
  std::string path() const { return (dir.path() / "Tarnwell" / "config.yaml").string(); }
  // Replaces the file's content with exactly these bytes. Binary mode keeps Windows from turning
  // \n into \r\n, which would break the tests that compare the file with the text written. The
  // folder is created here because a new test starts without it.
  void write(const std::string& text) {
    fs::create_directories(dir.path() / "Tarnwell");
    std::ofstream(path(), std::ios::binary) << text;
  }
};

}  // namespace

TEST_F(ConfigFile, FirstStartWritesTheDefaults) {
  auto f = LoadOrCreate();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(**f, *DefaultFile());
  auto text = platform::ReadFile(path());
  ASSERT_TRUE(text);
  // Compared as a whole, so a field that is added, renamed or moved, or a default that changes,
  // has to be changed here too. check_updates is null because nobody has chosen yet.
  EXPECT_EQ(*text,
            "app:\n"
            "    staging_dir: \"\"\n"
            "    log_level: info\n"
            "    timezone: America/Sao_Paulo\n"
            "    history_keep: 100\n"
            "    start_with_windows: false\n"
            "    start_minimized: true\n"
            "    check_updates: null\n"
            "    auto_install_updates: false\n"
            "    update_base_url: \"\"\n"
            "    mail_report_enabled: false\n"
            "    mail_report_url: \"\"\n"
            "    default_path_template: \"\"\n"
            "    secret_store: auto\n"
            "    host_name: \"\"\n"
            "firebird_profiles: []\n"
            "cloud_profiles: []\n"
            "backup_jobs: []\n"
            "notifications:\n"
            "    smtp:\n"
            "        host: \"\"\n"
            "        port: 0\n"
            "        security: \"\"\n"
            "        user: \"\"\n"
            "        password_ref: \"\"\n"
            "        from: \"\"\n"
            "        to: []\n"
            "    webhooks: []\n"
            "    notify_on: \"\"\n");
#ifndef _WIN32
  // Equality, not a mask: a read bit for group or others would fail as well.
  EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  // The unset choice, null in the text above, counts as yes.
  EXPECT_TRUE((*f)->app.WantsUpdateCheck());

  // The second start reads what is there.
  (*f)->app.history_keep = 7;
  ASSERT_TRUE(Save(**f));
  auto again = LoadOrCreate();
  ASSERT_TRUE(again);
  // 7 and not the default 100 shows that an existing file is loaded and not replaced by the
  // defaults.
  EXPECT_EQ((*again)->app.history_keep, 7);
}

TEST_F(ConfigFile, PopulatedDocumentSurvivesSaveAndLoad) {
  File want = populated();
  ASSERT_TRUE(Save(want));
  auto got = Load();
  ASSERT_TRUE(got) << got.error().Text();
  // Compares the whole record, so a field that the writer or the reader forgets shows up as long
  // as populated gives it a value other than its default.
  EXPECT_EQ(**got, want);
  // Every record converts to JSON and back with the same keys.
  nlohmann::json j = want;
  EXPECT_EQ(j.at("app").at("check_updates"), false);
  EXPECT_EQ(j.at("backup_jobs").at(0).at("gbak_options").at("ignore"), true);
  EXPECT_EQ(j.get<File>(), want);
  nlohmann::json d = *DefaultFile();
  // An unset choice has to remain null, since false would mean that the user turned the check off.
  // An empty list is an array and not null.
  EXPECT_TRUE(d.at("app").at("check_updates").is_null());
  EXPECT_TRUE(d.at("backup_jobs").is_array());
}

#ifndef _WIN32
TEST_F(ConfigFile, TextsMeanTheSameToAYaml11Reader) {
  // PyYAML follows YAML 1.1, where yes/on/08:00/0123 unquoted would be booleans, numbers or times.
  File want = populated();
  ASSERT_TRUE(Save(want));
  // With -c, the first argument after the script is sys.argv[1], here the file's path. Python
  // prints what it understood as JSON, which keeps the difference between a text, a number, a
  // boolean and null.
  auto out = process::Run(Context::Background(),
                          {.path = "/usr/bin/python3",
                           .args = {"-c",
                                    "import sys, yaml, json\n"
                                    "d = yaml.safe_load(open(sys.argv[1]))\n"
                                    "print(json.dumps(d))",
                                    path()}});
  ASSERT_TRUE(out) << out.error().Text();
  nlohmann::json j = nlohmann::json::parse(out->out);
  // JSON values of different kinds are unequal, so "0123" read as a number or "yes" read as true
  // fails here.
  EXPECT_EQ(j, nlohmann::json(want));
}
#endif

TEST_F(ConfigFile, HandWrittenLayoutsLoad) {
  // Mixes styles the program's own writer does not use: records in braces, list items without
  // indentation, single quotes, an unquoted yes as a boolean, a provider in capitals and a key no
  // record has.
  write(
      "# hand-edited\n"
      "app: {log_level: warn, history_keep: 5, check_updates: true, unknown_key: 1}\n"
      "firebird_profiles: [{id: prod, port: 3050, wire_crypt: yes}]\n"
      "cloud_profiles:\n"
      "- id: local1\n"
      "  provider: LOCAL\n"
      "  base_path: '/srv/backups'\n"
      "backup_jobs:\n"
      "  - {id: j1, gbak_options: {verbose: true}, pre_actions: [{id: a, type: command}]}\n");
  auto f = Load();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->app.log_level, "warn");
  EXPECT_EQ((*f)->app.history_keep, 5);
  // DefaultFile would say America/Sao_Paulo; a field absent from the file keeps the record's empty
  // value.
  EXPECT_EQ((*f)->app.timezone, "");  // no defaults are put in on load
  EXPECT_EQ((*f)->app.check_updates, true);
  EXPECT_TRUE((*f)->firebird_profiles.at(0).wire_crypt);
  EXPECT_TRUE((*f)->cloud_profiles.at(0).IsLocal());
  EXPECT_EQ((*f)->cloud_profiles.at(0).base_path, "/srv/backups");
  EXPECT_TRUE((*f)->backup_jobs.at(0).gbak_options.verbose);
  EXPECT_EQ((*f)->backup_jobs.at(0).pre_actions.at(0).type, "command");
  EXPECT_TRUE((*f)->backup_jobs.at(0).post_actions.empty());

  // Unknown keys are dropped on the next save.
  ASSERT_TRUE(Save(**f));
  EXPECT_EQ(platform::ReadFile(path())->find("unknown_key"), std::string::npos);
}

TEST_F(ConfigFile, NotificationsAndAlarmHours) {
  // Only j1 sets the alarm, so j2 shows what a job without the key gets: 0.
  write(
      "backup_jobs:\n"
      "  - {id: j1, alarm_after_hours: 26}\n"
      "  - {id: j2}\n"
      "notifications:\n"
      "  smtp: {host: smtp.example.com, port: 587, security: starttls, user: u, password_ref: notify/smtp/password,\n"
      "         from: b@example.com, to: [a@example.com, 'c@example.com']}\n"
      "  webhooks:\n"
      "    - {url: 'https://hooks.example.com/x', secret_ref: notify/webhook/1}\n"
      "  notify_on: always\n");
  auto f = Load();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->backup_jobs.at(0).alarm_after_hours, 26);
  EXPECT_EQ((*f)->backup_jobs.at(1).alarm_after_hours, 0);
  const auto& n = (*f)->notifications;
  EXPECT_EQ(n.smtp.host, "smtp.example.com");
  EXPECT_EQ(n.smtp.port, 587);
  EXPECT_EQ(n.smtp.to, (std::vector<std::string>{"a@example.com", "c@example.com"}));
  // Fatal if the size differs, since the next line indexes the list.
  ASSERT_EQ(n.webhooks.size(), 1u);
  EXPECT_EQ(n.webhooks[0].secret_ref, "notify/webhook/1");
  EXPECT_EQ(n.notify_on, "always");
  // Writes and reads back in memory, without touching the file; the text is printed if the two
  // differ.
  EXPECT_EQ(**FromYAML(ToYAML(**f)), **f) << ToYAML(**f);
  // `secret migrate` moves these with the rest.
  EXPECT_EQ(SecretRefs(**f), (std::vector<std::string>{"notify/smtp/password", "notify/webhook/1"}));
  // The JSON the pages get and send back carries the same.
  nlohmann::json j = **f;
  EXPECT_EQ(j["notifications"]["smtp"]["to"], nlohmann::json({"a@example.com", "c@example.com"}));
  EXPECT_EQ(j.get<File>(), **f);

  // Without the section, the channels are empty and nothing else changes.
  write("backup_jobs:\n  - {id: j1}\n");
  // The same file path as before, now without the section: the earlier channels must be gone and
  // equal to a fresh Notifications.
  auto plain = Load();
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->notifications, Notifications{});

  // Each text has a value of the wrong shape: one address where a list belongs, a record where a
  // list of webhooks belongs, and a word where a number belongs. The error has to name a line in
  // each case.
  for (const char* bad : {"notifications: {smtp: {to: a@example.com}}\n", "notifications: {webhooks: {url: x}}\n",
                          "backup_jobs:\n  - {id: j, alarm_after_hours: soon}\n"}) {
    auto r = FromYAML(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("parse config: line ")) << r.error().Text();
  }
}

// Retention by age: a file from before it loads with every rule off; one with it keeps what it says; a
// value the rules refuse is named by job and field.
TEST_F(ConfigFile, RetentionByAge) {
  write("backup_jobs:\n  - {id: j1, retention_count: 5}\n");
  auto before = Load();
  ASSERT_TRUE(before) << before.error().Text();
  // Equal to a fresh record, so a missing section reads as all four rules off, while the older
  // count next to it is still read.
  EXPECT_EQ((*before)->backup_jobs.at(0).retention, RetentionByAge{});
  EXPECT_EQ((*before)->backup_jobs.at(0).retention_count, 5);
  EXPECT_TRUE(Check(**before).empty());

  write("backup_jobs:\n  - id: j1\n    retention: {daily: 7, monthly: 12}\n");
  auto with = Load();
  ASSERT_TRUE(with) << with.error().Text();
  // Fields left out of the braces are zero, so this also checks that weekly and yearly stay off.
  EXPECT_EQ((*with)->backup_jobs.at(0).retention, (RetentionByAge{.daily = 7, .monthly = 12}));
  ASSERT_TRUE(Save(**with));
  EXPECT_EQ(**Load(), **with);
  EXPECT_NE(platform::ReadFile(path())->find("retention:\n"), std::string::npos)
      << *platform::ReadFile(path());
  nlohmann::json j = (*with)->backup_jobs.at(0);
  // nlohmann turns a list of pairs that start with a text into an object. The rules that are off
  // are written as 0 and not left out.
  EXPECT_EQ(j.at("retention"), nlohmann::json({{"daily", 7}, {"weekly", 0}, {"monthly", 12}, {"yearly", 0}}));

  // CheckYAML returns a list of problems even where a value cannot be read. Here daily is below 0,
  // yearly is one above its limit of 100, and weekly at 520 is accepted and must not be in the
  // list.
  auto problems = CheckYAML(
      "backup_jobs:\n"
      "  - id: j1\n"
      "    retention: {daily: -1, weekly: 520, monthly: muitos, yearly: 101}\n");
  ASSERT_TRUE(problems) << problems.error().Text();
  std::vector<std::string> texts;
  for (const auto& p : *problems) texts.push_back(p.Text());
  // The order counts: the unreadable monthly value comes first, though daily stands before it in
  // the text, and the range problems follow. Only the unreadable one carries a line, 3, where the
  // retention record stands.
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          "backup_jobs[j1].retention.monthly: use um número inteiro (está `muitos`, linha 3); o arquivo "
          "não é lido enquanto isso",
          "backup_jobs[j1].retention.daily (retenção diária): use de 0 a 3660 dias",
          "backup_jobs[j1].retention.yearly (retenção anual): use de 0 a 100 anos"}));
}

TEST_F(ConfigFile, EmptyOrPartialFiles) {
  write("");
  auto empty = Load();
  ASSERT_TRUE(empty);
  // An empty file is not a first start: it loads as a bare File, without the values DefaultFile
  // would give.
  EXPECT_EQ(**empty, File{});

  write("firebird_profiles: []\n");
  auto noApp = Load();
  ASSERT_TRUE(noApp);
  EXPECT_EQ((*noApp)->app, AppSettings{});
  // With no app section the choice is unset and counts as yes; the explicit false below turns it
  // off.
  EXPECT_TRUE((*noApp)->app.WantsUpdateCheck());

  write("app:\n    check_updates: false\n");
  EXPECT_FALSE((*Load())->app.WantsUpdateCheck());
}

TEST_F(ConfigFile, BrokenFilesFailAndStayAsTheyWere) {
  // In order: a list that is never closed, a word for a number, a fraction for a port, a word that
  // is no boolean, a record where a list belongs, and a document that is no record at all.
  const char* broken[] = {
      "app: [unclosed\n",
      "app:\n    history_keep: many\n",
      "firebird_profiles:\n  - id: x\n    port: 1.5\n",
      "app:\n    start_minimized: maybe\n",
      "backup_jobs: {id: j}\n",
      "just a text\n",
  };
  for (const char* text : broken) {
    write(text);
    // LoadOrCreate and not Load, because it is the one that may write. A file that fails to parse
    // must not be taken for a missing one and replaced by the defaults.
    auto f = LoadOrCreate();
    ASSERT_FALSE(f) << text;
    EXPECT_TRUE(f.error().Text().starts_with("parse config: ")) << f.error().Text();
    EXPECT_EQ(*platform::ReadFile(path()), text);
  }
}

// Found by the fuzz target: a byte that is not UTF-8 was read, then written back as U+FFFD on the next
// save. Such a file is refused with the line named, and a UTF-16 file (decoded by the reader) still loads.
TEST(Config, TextThatIsNotUTF8IsRefused) {
  // \xcb opens a two-byte sequence but a space follows it, \xe7\xfa are accented letters in
  // Latin-1, and \xff does not occur in UTF-8. The second literal is split because a hex escape
  // takes every hex digit after it and would swallow the "ca" of "car".
  const std::string bad[] = {
      "backup_jobs:\n  - id: j1\n    path_template: \"{customer}/backups \xcb x\"\n",
      "firebird_profiles:\n  - id: fb\n    database: C:\\Dados\\A\xe7\xfa" "car.fdb\n",
      "app:\n    staging_dir: \xff\n",
  };
  for (const auto& text : bad) {
    auto f = FromYAML(text);
    ASSERT_FALSE(f) << text;
    EXPECT_TRUE(f.error().Text().starts_with("parse config: line ")) << f.error().Text();
    EXPECT_NE(f.error().Text().find("not UTF-8"), std::string::npos) << f.error().Text();
  }
  // The same accented letters as in the refused path, this time in UTF-8. Single quotes in YAML
  // leave the backslash as it is.
  auto ok = FromYAML("app:\n    staging_dir: 'C:\\A\u00e7\u00facar'\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->app.staging_dir, "C:\\A\u00e7\u00facar");
  EXPECT_EQ(**FromYAML(ToYAML(**ok)), **ok);
  // The same document in UTF-16 with a byte order mark.
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("app:\n    log_level: debug\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  auto wide = FromYAML(utf16);
  ASSERT_TRUE(wide) << wide.error().Text();
  EXPECT_EQ((*wide)->app.log_level, "debug");
}

// Found by the fuzz target: a carriage return before the line end was written unquoted and lost on
// reading back. Texts with control characters now survive a save.
TEST(Config, ControlCharactersSurviveASave) {
  File f;
  // A reader may fold a carriage return into the line end or trim it, so these texts have it at
  // the end, in the middle and at the start, in an id as well as in ordinary fields.
  f.app.log_level = "in&o\r\r\r";
  f.app.staging_dir = "C:\\staging\r";
  // A hex escape runs on over every hex digit, so \x01c is the single byte 1C. The text is a, tab,
  // b, 1C, 7F.
  f.app.timezone = "a\tb\x01c\x7f";
  f.backup_jobs.push_back(BackupJob{});
  f.backup_jobs[0].id = "j\r\n1";
  f.backup_jobs[0].name = "\rleading";
  auto back = FromYAML(ToYAML(f));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(**back, f) << ToYAML(f);
}

TEST_F(ConfigFile, MissingFileAndStatusFailures) {
  auto f = Load();
  ASSERT_FALSE(f);
  // The cause is still recognized under the "read config" prefix added to it, which is how a
  // caller can tell a missing file from one it cannot read.
  EXPECT_TRUE(platform::IsNotFound(f.error())) << f.error().Text();
#ifdef _WIN32
  EXPECT_TRUE(f.error().Text().starts_with("read config " + path() + ": open " + path() + ": ")) << f.error().Text();
#else
  EXPECT_EQ(f.error().Text(),
            "read config " + path() + ": open " + path() + ": no such file or directory");
#endif

  // A status failure other than absence is reported and nothing is written over the file.
  write("app: {history_keep: 3}\n");
  // osStat is a replaceable function shared by the whole process. It is put back before the first
  // assertion, because a failed ASSERT leaves the test at once and would pass the fake on to later
  // tests.
  auto saved = osStat;
  osStat = [](const std::string&) -> Result<platform::FileInfo> { return Fail(ErrnoError(EACCES)); };
  // Only absence may lead to writing the defaults. Here the file exists but its status is denied,
  // so taking that for a first start would destroy history_keep: 3.
  auto r = LoadOrCreate();
  osStat = saved;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("permission denied"), std::string::npos);
  EXPECT_EQ(*platform::ReadFile(path()), "app: {history_keep: 3}\n");
}

TEST(Config, DataFolderFromTheEnvironment) {
  struct Case {
    // nullopt stands for a variable that is not set, as opposed to one set to an empty text.
    std::optional<std::string> appdata, userprofile, xdg, home;
    std::string want;
  } cases[] = {
#ifdef _WIN32
      {R"(C:\Users\ana\AppData\Roaming)", R"(C:\Users\ana)", "", "", R"(C:\Users\ana\AppData\Roaming\Tarnwell)"},
      {"", R"(C:\Users\joão)", "", "", R"(C:\Users\joão\AppData\Roaming\Tarnwell)"},
#else
      {"/a", "/u", "/x", "/h", "/a/Tarnwell"},
      {"", "/u", "/x", "/h", "/u/AppData/Roaming/Tarnwell"},
      {std::nullopt, std::nullopt, "/x", "/h", "/x/Tarnwell"},
      {std::nullopt, "", "", "/h", "/h/.config/Tarnwell"},
#endif
  };
  // Outside Windows the rows walk down the order of choice: APPDATA, then USERPROFILE,
  // XDG_CONFIG_HOME and HOME. An empty variable is passed over like a missing one: with APPDATA
  // empty and USERPROFILE /u, the folder is /u/AppData/Roaming/Tarnwell.
  for (const auto& c : cases) {
    // Declared inside the loop so that each row's variables are released before the next row sets
    // its own.
    testenv::ScopedEnv a("APPDATA", c.appdata), u("USERPROFILE", c.userprofile), x("XDG_CONFIG_HOME", c.xdg),
        h("HOME", c.home);
    EXPECT_EQ(DefaultDir(), c.want);
#ifdef _WIN32
    EXPECT_EQ(ConfigPath(), c.want + "\\config.yaml");
#else
    EXPECT_EQ(ConfigPath(), c.want + "/config.yaml");
#endif
  }
}

TEST(Config, LookupsCompareIDsExactlyAndTakeTheFirst) {
  File f;
  // "ABC" is there to be missed by "abc", and the two records with id x show which one a duplicate
  // id yields.
  f.firebird_profiles = {{.id = "ABC"}, {.id = "x", .name = "first"}, {.id = "x", .name = "second"}};
  auto miss = f.FirebirdProfileByID("abc");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "conexão \"abc\" não encontrada");
  EXPECT_EQ((*f.FirebirdProfileByID("x"))->name, "first");
  EXPECT_EQ(f.CloudProfileByID("s").error().Text(), "destino \"s\" não encontrado");
  EXPECT_EQ(f.BackupJobByID("j").error().Text(), "job \"j\" não encontrado");
  // A lookup hands out a reference into the document.
  (*f.FirebirdProfileByID("ABC"))->name = "changed";
  EXPECT_EQ(f.firebird_profiles[0].name, "changed");

  // Case is ignored for the provider, unlike for ids, but the whole word has to match: a longer
  // word or a leading space is not local.
  for (const char* p : {"local", "LOCAL", "Local"}) EXPECT_TRUE(CloudProfile{.provider = p}.IsLocal()) << p;
  for (const char* p : {"aws", "", "locale", " local"}) EXPECT_FALSE(CloudProfile{.provider = p}.IsLocal()) << p;
}

// A process saving in a loop, killed at random moments, must never leave a file that fails to load.
TEST_F(ConfigFile, KilledWriterNeverLeavesABrokenFile) {
  // Puts a whole file in place first, so that Load has something to find even if a kill comes
  // before the child's first save is complete.
  ASSERT_TRUE(Save(populated()));
  // A fixed seed repeats the same series of delays on every run with the same library; where the
  // kill lands within a save still varies.
  std::srand(12345);
  for (int round = 0; round < 40; ++round) {
    // Ending the context kills the child outright (SIGKILL; the job object on Windows).
    Context ctx = Context::Background().WithCancel();
    auto p = process::Process::Start(ctx, {.path = TARNWELL_SAVE_LOOP, .env = {{"APPDATA", dir.str()}}});
    ASSERT_TRUE(p);
    // The kill must land among the saves, not while the child is still starting (slow under Wine).
    char said[16] = {};
    // Blocks until the child has written something to its standard output, which it does once it
    // is saving.
    auto n = (*p)->Stdout().Read(said);
    ASSERT_TRUE(n && *n > 0) << "round " << round << ": the writer never saved";
    // Up to 29,999 microseconds, just under 30 ms, to spread the kills over different points of a
    // save.
    std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 30000));
    // Cancel ends the child and Wait returns once it is gone, so Load below does not race with a
    // writer that is still alive.
    ctx.Cancel();
    (void)(*p)->Wait();
    auto f = Load();
    ASSERT_TRUE(f) << "round " << round << ": " << f.error().Text();
    // populated has two connections; a file that loads but has lost its records would fail here.
    EXPECT_EQ((*f)->firebird_profiles.size(), 2u);
  }
  // No temporary files pile up beyond the one a kill may leave behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "Tarnwell")) files += e.is_regular_file();
  // config.yaml itself plus at most one leftover for each of the 40 kills makes 41.
  EXPECT_LE(files, 41);
}
