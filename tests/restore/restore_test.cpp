#include "restore/restore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "support/backup_fixture.h"
#include "backup/engine.h"
#include "history/sqlite_store.h"
#include "firebird/usererror.h"
#include "platform/file.h"
#include "restore/fetch.h"

using namespace tarnwell;
using testenv::Env;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class RestoreTest : public testenv::BackupStoreFixture {
 protected:
  history::RunRecord backup(config::FilePtr cfg) {
    auto out = runJob(cfg);
    EXPECT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
    return out.record.value_or(history::RunRecord{});
  }
  std::unique_ptr<restore::Restorer> restorer(config::FilePtr cfg) {
    auto r = std::make_unique<restore::Restorer>();
    r->Config = std::move(cfg);
    r->Store = store;
    return r;
  }
  void useS3(config::File& cfg) {
    cfg.cloud_profiles = {{.id = "s3",
                           .name = "S3 de teste",
                           .provider = "minio",
                           .endpoint = Env("TARNWELL_TEST_S3_ENDPOINT"),
                           .region = "us-east-1",
                           .bucket = Env("TARNWELL_TEST_S3_BUCKET"),
                           .prefix = "restore-" + std::to_string(::getpid()),
                           .path_style = true,
                           .access_key_ref = "cloud/s3/access_key",
                           .secret_ref = "cloud/s3/secret_key"}};
    cfg.backup_jobs[0].cloud_profile_id = "s3";
    ASSERT_TRUE(secrets::Set("cloud/s3/access_key", Env("TARNWELL_TEST_S3_ACCESS_KEY")));
    ASSERT_TRUE(secrets::Set("cloud/s3/secret_key", Env("TARNWELL_TEST_S3_SECRET_KEY")));
  }
  // Where the S3 test server keeps an object's bytes.
  std::string s3File(const std::string& key) const {
    return fs::path(Env("TARNWELL_TEST_S3_REQUEST_LOG")).parent_path().string() + "/data/" +
           Env("TARNWELL_TEST_S3_BUCKET") + "/" + key + "._S3rver_object";
  }

  // isql over a database: the source through the server, a restored file through the embedded engine.
  std::string isql(const std::string& db, const std::vector<std::string>& args, const std::string& input = "") {
    std::string script = dir.str() + "/isql-" + std::to_string(::rand()) + ".sql";
    std::ofstream(script) << input;
    std::vector<std::string> a = {"-q", "-user", Env("TARNWELL_TEST_FB_USER")};
    a.insert(a.end(), args.begin(), args.end());
    if (!input.empty()) a.insert(a.end(), {"-i", script});
    a.push_back(db);
    process::Output out;
    auto r = process::Run(Context::Background(), {.path = "isql-fb", .args = a,
                                                   .env = {{"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}}},
                          &out);
    EXPECT_TRUE(r) << out.err;
    return r ? r->out : "";
  }
  std::string sourceDSN() const {
    return Env("TARNWELL_TEST_FB_HOST") + "/" + Env("TARNWELL_TEST_FB_PORT") + ":" + Env("TARNWELL_TEST_FB_DATABASE");
  }
  // The metadata as isql extracts it, without the lines that name the file.
  std::string metadata(const std::string& db) {
    std::string text = isql(db, {"-x"});
    text = std::regex_replace(text, std::regex(R"(/\*[^*]*\*/|CREATE DATABASE[^;]*;)"), "");
    EXPECT_NE(text.find("CREATE TABLE"), std::string::npos) << text;
    return text;
  }
  // Each user table with its row count, counted by the database itself.
  std::string rowCounts(const std::string& db) {
    std::string names = isql(db, {}, "SET HEADING OFF; SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS "
                                     "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL ORDER BY 1;");
    std::string script = "SET HEADING OFF;\n";
    std::istringstream in(names);
    for (std::string t; in >> t;) script += "SELECT '" + t + "', COUNT(*) FROM " + t + ";\n";
    return isql(db, {}, script);
  }
};

// A gzip job to a folder: restored into a new file that matches the source; a second restore to the same
// path is refused and the file stays as it was; with replace it is made again.
TEST_F(RestoreTest, GzipFromAFolderAndNothingReplacedUnasked) {
  auto cfg = document();
  cfg->backup_jobs[0].compress = true;
  cfg->backup_jobs[0].gbak_options.verbose = true;
  auto run = backup(cfg);
  ASSERT_EQ(run.status, tarnwell::history::RunStatus::Success);
  EXPECT_NE(run.tables.find("\"CUSTOMERS\""), std::string::npos) << run.tables;

  std::string target = dir.str() + "/volta.fdb";
  auto out = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target});
  ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
  EXPECT_EQ(out.record->kind, "restore");
  EXPECT_EQ(out.record->source_run, run.id);
  EXPECT_EQ(out.record->tables, run.tables);
  EXPECT_NE(out.record->log.find("--- relatório ---"), std::string::npos) << out.record->log;
  EXPECT_EQ(metadata(target), metadata(sourceDSN()));
  EXPECT_EQ(rowCounts(target), rowCounts(sourceDSN()));
  auto stored = store->GetRun(Context::Background(), out.record->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, tarnwell::history::RunStatus::Success);

  std::string before = platform::ReadFile(target).value_or("");
  auto again = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target});
  ASSERT_FALSE(again.err);
  EXPECT_FALSE(again.record) << "a refused request is not recorded";
  EXPECT_NE(again.err.error().Text().find("já existe"), std::string::npos) << again.err.error().Text();
  EXPECT_EQ(platform::ReadFile(target).value_or(""), before);

  auto replaced = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target, .replace = true, .page_size = 8192});
  ASSERT_TRUE(replaced.err) << replaced.err.error().Text();
  EXPECT_EQ(rowCounts(target), rowCounts(sourceDSN()));
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A ZIP with a password on S3: restored with the job's saved password, or one typed when it is gone; the
// stored copy's own test restores it and finds the counts of the backup.
TEST_F(RestoreTest, ZipFromS3AndTheStoredCopyTest) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_S3_ENDPOINT");
  auto cfg = document();
  useS3(*cfg);
  auto& job = cfg->backup_jobs[0];
  job.gbak_options.verbose = true;
  job.archive_password_ref = "job/daily/archive_password";
  ASSERT_TRUE(secrets::Set(job.archive_password_ref, "zip s3cr3to"));
  auto run = backup(cfg);
  ASSERT_EQ(run.status, tarnwell::history::RunStatus::Success);
  ASSERT_TRUE(run.remote_key.ends_with(".fbk.zip"));

  std::string target = dir.str() + "/do-s3.fdb";
  auto out = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target});
  ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
  EXPECT_EQ(rowCounts(target), rowCounts(sourceDSN()));

  ASSERT_TRUE(secrets::Delete(job.archive_password_ref));
  auto noPassword = restorer(cfg)->Restore(Context::Background(), run.id, {.target = dir.str() + "/b.fdb"});
  ASSERT_FALSE(noPassword.err);
  EXPECT_FALSE(fs::exists(dir.str() + "/b.fdb"));
  auto typed = restorer(cfg)->Restore(Context::Background(), run.id,
                                     {.target = dir.str() + "/b.fdb", .archive_password = "zip s3cr3to"});
  ASSERT_TRUE(typed.err) << typed.err.error().Text();

  auto check = restorer(cfg)->DeepCheck(Context::Background(), run.id, "zip s3cr3to");
  ASSERT_TRUE(check.err) << check.err.error().Text() << "\n" << (check.record ? check.record->log : "");
  auto after = store->GetRun(Context::Background(), run.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->deep_check, "ok");
  EXPECT_FALSE(history::IsZero(after->deep_check_at));
  EXPECT_EQ(after->status, tarnwell::history::RunStatus::Success);
  // What the test restored is kept beside what the backup wrote, table by table, and they agree.
  auto wrote = backup::ParseTablesJSON(after->tables);
  auto gaveBack = backup::ParseTablesJSON(after->deep_check_tables);
  ASSERT_TRUE(wrote && gaveBack) << after->deep_check_tables;
  EXPECT_FALSE(gaveBack->empty());
  EXPECT_EQ(*gaveBack, *wrote);
}

// One byte changed in the stored copy, in a folder and on the S3 server: the restore and the stored
// copy's test fail with a clear error, and nothing appears under the target name.
TEST_F(RestoreTest, ADamagedStoredCopyIsFoundOut) {
  struct Case {
    std::string name;
    bool s3;
    bool compress;
  } cases[] = {{"folder, plain .fbk", false, false}, {"S3, gzip", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.s3 && Env("TARNWELL_TEST_S3_ENDPOINT").empty()) continue;
    auto cfg = document();
    if (c.s3) useS3(*cfg);
    cfg->backup_jobs[0].compress = c.compress;
    auto run = backup(cfg);
    ASSERT_EQ(run.status, tarnwell::history::RunStatus::Success);
    std::string file = c.s3 ? s3File(run.remote_key) : dest + "/" + run.remote_key;
    ASSERT_TRUE(fs::exists(file)) << file;
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(run.size / 2));
      char b = 0;
      f.seekg(std::streamoff(run.size / 2));
      f.read(&b, 1);
      f.seekp(std::streamoff(run.size / 2));
      b = char(b ^ 0x5a);
      f.write(&b, 1);
    }
    std::string target = dir.str() + "/estragado.fdb";
    auto out = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target});
    ASSERT_FALSE(out.err);
    // The whole SHA-256 kept on the run finds it, whatever the destination's tag.
    ASSERT_EQ(run.sha256.size(), 64u);
    EXPECT_NE(out.err.error().Text().find("cópia guardada com defeito: SHA-256 "), std::string::npos)
        << out.err.error().Text();
    EXPECT_NE(out.err.error().Text().find(run.sha256), std::string::npos) << out.err.error().Text();
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Failed);

    auto check = restorer(cfg)->DeepCheck(Context::Background(), run.id);
    ASSERT_FALSE(check.err);
    auto after = store->GetRun(Context::Background(), run.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->deep_check, "failed");
    EXPECT_NE(after->deep_check_error.find("com defeito"), std::string::npos) << after->deep_check_error;
  }
}

// Cancelled while gbak restores: no target, no temporary database beside it, nothing left in the
// private working folder, and the restore recorded as cancelled.
TEST_F(RestoreTest, CancelledMidWayLeavesNothing) {
  auto cfg = document();
  auto run = backup(cfg);
  ASSERT_EQ(run.status, tarnwell::history::RunStatus::Success);
  std::string target = dir.str() + "/cancelado.fdb";
  Context ctx = Context::Background().WithCancel();
  auto r = restorer(cfg);
  std::atomic<bool> sawRestore{false};
  r->Progress = [&](const std::string& stage, int, const std::string&) {
    if (stage == "restore" && !sawRestore.exchange(true)) ctx.Cancel();
  };
  auto out = r->Restore(ctx, run.id, {.target = target});
  ASSERT_TRUE(sawRestore);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.err.error().Text(), restore::kCancelled);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->error, restore::kCancelled);
  EXPECT_FALSE(fs::exists(target));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find("cancelado.fdb.tarnwell-"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(fs::is_empty(dir.str() + "/cache/Tarnwell/restore"));
}

// A database on the server of the saved connection: created there by gbak; an existing one is refused
// unless replace is asked, then replaced only after a full restore beside it; nothing unfinished stays.
TEST_F(RestoreTest, OnTheServerOfASavedConnection) {
  auto cfg = document();
  cfg->backup_jobs[0].gbak_options.verbose = true;
  auto run = backup(cfg);
  ASSERT_EQ(run.status, tarnwell::history::RunStatus::Success);
  // The server writes in the folder of the demo database; the file names are this test's own.
  const fs::path folder = fs::path(Env("TARNWELL_TEST_FB_DATABASE")).parent_path();
  const std::string name = "restaurado-" + std::to_string(::getpid()) + ".fdb";
  const std::string target = Env("TARNWELL_TEST_FB_HOST") + "/" + Env("TARNWELL_TEST_FB_PORT") + ":" +
                             (folder / name).string();
  struct Drop {
    std::function<void()> f;
    ~Drop() { f(); }
  } cleanup{[&] {
    if (fs::exists(folder / name)) isql(target, {}, "DROP DATABASE;");
  }};
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) {
      // Other tests restore beside it meanwhile: only this database's temporary names count.
      if (e.path().filename().string().starts_with("." + name + ".tarnwell-")) found.push_back(e.path());
    }
    return found;
  };

  auto out = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target});
  ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
  EXPECT_NE(out.record->log.find("servidor: "), std::string::npos) << out.record->log;
  EXPECT_EQ(metadata(target), metadata(sourceDSN()));
  EXPECT_EQ(rowCounts(target), rowCounts(sourceDSN()));

  // A row only the restored database has tells whether it was replaced.
  isql(target, {}, "INSERT INTO NOTES VALUES (999, 'marca'); COMMIT;");
  auto refused = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target});
  ASSERT_FALSE(refused.err);
  EXPECT_NE(refused.err.error().Text().find("já existe no servidor"), std::string::npos) << refused.err.error().Text();
  EXPECT_NE(isql(target, {}, "SELECT COUNT(*) FROM NOTES WHERE ID = 999;").find("1"), std::string::npos);

  auto replaced = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target, .replace = true});
  ASSERT_TRUE(replaced.err) << replaced.err.error().Text() << "\n" << (replaced.record ? replaced.record->log : "");
  EXPECT_NE(replaced.record->log.find("prova antes de substituir"), std::string::npos) << replaced.record->log;
  EXPECT_EQ(rowCounts(target), rowCounts(sourceDSN()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Cancelled once gbak is at work on the server: the database it began is dropped.
  isql(target, {}, "DROP DATABASE;");
  Context ctx = Context::Background().WithCancel();
  auto r = restorer(cfg);
  r->Progress = [&](const std::string& stage, int, const std::string& msg) {
    if (stage == "restore" && msg.find("created database") != std::string::npos) ctx.Cancel();
  };
  auto cancelled = r->Restore(ctx, run.id, {.target = target});
  ASSERT_FALSE(cancelled.err);
  EXPECT_EQ(cancelled.err.error().Text(), restore::kCancelled);
  EXPECT_NE(cancelled.record->log.find("removendo o banco inacabado"), std::string::npos) << cancelled.record->log;
  EXPECT_FALSE(fs::exists(folder / name));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// gbak's refusal told in Portuguese, naming the target; its own words stay in the log.
TEST_F(RestoreTest, AFailedRestoreSaysWhyInPortuguese) {
  auto cfg = document();
  auto run = backup(cfg);
  ASSERT_EQ(run.status, tarnwell::history::RunStatus::Success);
  const std::string target = Env("TARNWELL_TEST_FB_HOST") + "/" + Env("TARNWELL_TEST_FB_PORT") + ":" +
                             "/nao-existe-" + std::to_string(::getpid()) + "/novo.fdb";
  auto out = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target});
  ASSERT_FALSE(out.err);
  const std::string text = out.err.error().Text();
  EXPECT_TRUE(text.starts_with("Pasta de destino não encontrada — A pasta de ")) << text;
  EXPECT_NE(text.find("novo.fdb não existe onde o banco é criado"), std::string::npos) << text;
  ASSERT_TRUE(firebird::FindUserError(out.err.error()));
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Failed);
  EXPECT_NE(out.record->log.find("failed to create database"), std::string::npos) << out.record->log;
}

// Replacing a database on a server: once gbak -rep has begun, a cancel waits for it (a -rep stopped
// halfway leaves no database at all), and the copy proved beside the target stays until the replacement is
// whole. A -rep that fails after dropping the old database says so first and names the proof copy, which
// holds the data; one that fails before leaves the old database as it was.
TEST_F(RestoreTest, ReplacingOnAServerNeverLosesTheDatabase) {
  auto cfg = document();
  cfg->backup_jobs[0].gbak_options.verbose = true;
  auto run = backup(cfg);
  ASSERT_EQ(run.status, tarnwell::history::RunStatus::Success);
  const fs::path folder = fs::path(Env("TARNWELL_TEST_FB_DATABASE")).parent_path();
  const std::string name = "substituido-" + std::to_string(::getpid()) + ".fdb";
  const std::string host = Env("TARNWELL_TEST_FB_HOST") + "/" + Env("TARNWELL_TEST_FB_PORT") + ":";
  const std::string target = host + (folder / name).string();
  auto proofs = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with("." + name + ".tarnwell-")) found.push_back(e.path());
    }
    return found;
  };
  struct Drop {
    std::function<void()> f;
    ~Drop() { f(); }
  } cleanup{[&] {
    if (fs::exists(folder / name)) isql(target, {}, "DROP DATABASE;");
    for (const auto& p : proofs()) isql(host + p, {}, "DROP DATABASE;");
  }};
  auto marked = [&] { return isql(target, {}, "SET HEADING OFF; SELECT COUNT(*) FROM NOTES WHERE ID = 999;"); };
  auto makeMarkedTarget = [&] {
    if (!fs::exists(folder / name)) {
      ASSERT_TRUE(restorer(cfg)->Restore(Context::Background(), run.id, {.target = target}).err);
    }
    isql(target, {}, "INSERT INTO NOTES VALUES (999, 'marca'); COMMIT;");
    ASSERT_NE(marked().find("1"), std::string::npos);
  };

  // A cancel asked while -rep works: the replacement goes to its end, and the drawer and terminal say so.
  makeMarkedTarget();
  Context ctx = Context::Background().WithCancel();
  auto r = restorer(cfg);
  std::vector<std::string> said;
  std::mutex saidMu;
  r->Progress = [&](const std::string& stage, int pct, const std::string& msg) {
    std::lock_guard lock(saidMu);
    said.push_back(msg);
    if (stage == "restore" && pct == 75 && msg.starts_with("Substituindo")) ctx.Cancel();
  };
  auto waited = r->Restore(ctx, run.id, {.target = target, .replace = true});
  ASSERT_TRUE(waited.err) << waited.err.error().Text() << "\n" << (waited.record ? waited.record->log : "");
  EXPECT_NE(std::find_if(said.begin(), said.end(),
                         [](const std::string& m) { return m.starts_with("Cancelamento pedido: a substituição"); }),
            said.end());
  EXPECT_EQ(rowCounts(target), rowCounts(sourceDSN()));
  EXPECT_EQ(marked().find("1"), std::string::npos) << "replaced";
  EXPECT_EQ(proofs(), std::vector<std::string>{}) << "the proof copy goes once the replacement is whole";

  // A gbak whose -rep fails: after dropping the old database, or before touching it.
  const std::string gbak = dir.str() + "/failing-rep-gbak", mode = dir.str() + "/mode";
  std::ofstream(gbak) << "#!/bin/bash\n[[ \" $* \" == *\" -rep \"* ]] || exec /usr/bin/gbak \"$@\"\n"
                      << "db=${@: -1}\n"
                      << "if [ \"$(cat '" << mode << "')\" = drop ]; then\n"
                      << "  printf 'drop database;\\n' >'" << dir.str() << "/drop.sql'\n"
                      << "  isql-fb -q -user " << Env("TARNWELL_TEST_FB_USER") << " -i '" << dir.str() << "/drop.sql' \"$db\" || exit 97\n"
                      << "  echo \"gbak:created database $db\"\n"
                      << "fi\n"
                      << "echo 'gbak: ERROR:I/O error during \"write\" operation for file \"'$db'\"'\nexit 1\n";
  fs::permissions(gbak, fs::perms::owner_all);
  cfg->firebird_profiles[0].gbak_path = gbak;

  std::ofstream(mode) << "drop";
  makeMarkedTarget();
  auto lost = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target, .replace = true});
  ASSERT_FALSE(lost.err);
  const std::string& err = lost.err.error().Text();
  EXPECT_TRUE(err.starts_with("o banco anterior ")) << err;
  EXPECT_NE(err.find("foi apagado"), std::string::npos) << err;
  auto kept = proofs();
  ASSERT_EQ(kept.size(), 1u) << err;
  EXPECT_NE(err.find(kept[0]), std::string::npos) << "names the proof copy: " << err;
  EXPECT_EQ(rowCounts(host + kept[0]), rowCounts(sourceDSN())) << "the proof copy holds the data";
  isql(host + kept[0], {}, "DROP DATABASE;");

  std::ofstream(mode) << "busy";
  makeMarkedTarget();
  auto refused = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target, .replace = true});
  ASSERT_FALSE(refused.err);
  EXPECT_TRUE(refused.err.error().Text().starts_with("o banco anterior continua no servidor")) << refused.err.error().Text();
  EXPECT_NE(marked().find("1"), std::string::npos) << "the old database is as it was";
  EXPECT_EQ(proofs(), std::vector<std::string>{});
}

// Credentials go only to the server they were saved for: the request is refused before anything is done.
TEST_F(RestoreTest, AServerWithoutASavedConnectionIsRefused) {
  auto cfg = document();
  auto run = backup(cfg);
  ASSERT_EQ(run.status, tarnwell::history::RunStatus::Success);
  for (const std::string& target :
       std::vector<std::string>{"outro-servidor/3050:/dados/x.fdb", Env("TARNWELL_TEST_FB_HOST") + "/3051:/dados/x.fdb"}) {
    auto out = restorer(cfg)->Restore(Context::Background(), run.id, {.target = target});
    ASSERT_FALSE(out.err) << target;
    EXPECT_NE(out.err.error().Text().find("não é o de nenhuma conexão salva"), std::string::npos) << out.err.error().Text();
    EXPECT_FALSE(out.record) << "a refused request is not recorded";
  }
}

// The content check by the forms of checksum the destinations give.
TEST(CheckContent, ByTheFormOfTheChecksum) {
  testenv::TempDir d;
  std::string path = d.str() + "/f";
  std::ofstream(path) << "abc";
  struct Case {
    std::string checksum;
    bool ok;
  } cases[] = {
      {"ba7816bf8f01cfea", true},                    // start of the SHA-256, as a folder records it
      {"ba7816bf8f01cfeb", false},
      {"900150983cd24fb0d6963f7d28e17f72", true},    // MD5, a single-part ETag
      {"900150983cd24fb0d6963f7d28e17f73", false},
      {"af5da9f45af7a300e3aded972f8ff687-1", true},   // one part: the MD5 of the part's MD5
      {"af5da9f45af7a300e3aded972f8ff687-2", true},   // cut in other parts: not checkable
      {"af5da9f45af7a300e3aded972f8ff688-1", false},
      {"\"weird\"", true},                            // a form it does not know is not checked
  };
  for (const auto& c : cases) EXPECT_EQ(restore::CheckContent(path, 3, c.checksum).has_value(), c.ok) << c.checksum;
  auto sized = restore::CheckContent(path, 4, "");
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().Text(), "cópia guardada com 3 bytes, mas o backup registrou 4");

  // The whole SHA-256 kept on the run is checked whatever the destination's tag says, forms it cannot
  // check included.
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string otherSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ae";
  struct ShaCase {
    std::string checksum, sha256;
    bool ok;
  } shaCases[] = {
      {"ba7816bf8f01cfea", sha, true},
      {"ba7816bf8f01cfea", otherSha, false},  // the prefix matches, the rest does not
      {"\"weird\"", otherSha, false},
      {"af5da9f45af7a300e3aded972f8ff687-2", otherSha, false},
      {"af5da9f45af7a300e3aded972f8ff687-2", sha, true},
      {"", otherSha, false},
  };
  for (const auto& c : shaCases) {
    auto got = restore::CheckContent(path, 3, c.checksum, c.sha256);
    EXPECT_EQ(got.has_value(), c.ok) << c.checksum << " " << c.sha256;
    if (!got) {
      EXPECT_NE(got.error().Find<restore::ContentDefect>(), nullptr) << got.error().Text();
    }
  }
}

}  // namespace
