// Incremental jobs end to end, against the real Firebird server and the S3 test server: a chain made run
// by run, kept whole by retention, and each point of it restored by an independent road (the AWS CLI,
// gunzip, nbackup -R) with the rows that point had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/engine.h"
#include "backup/retention_preview.h"
#include "storage/destination.h"
#include "storage/retention.h"
#include "base/strings.h"
#include "history/sqlite_store.h"
#include "storage/manifest.h"
#include "support/backup_fixture.h"

using namespace tarnwell;
using testenv::Env;
namespace fs = std::filesystem;

namespace {

Context longCtx() { return Context::Background().WithTimeout(std::chrono::minutes(3)); }

class IncrementalRun : public testenv::BackupStoreFixture {
 protected:
  std::string db;  // a database of this test's own, on the server

  void SetUp() override {
    BackupStoreFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_S3_ENDPOINT");
    db = fs::path(Env("TARNWELL_TEST_FB_DATABASE")).parent_path().string() + "/incr-" + std::to_string(::getpid()) +
         ".fdb";
    ASSERT_TRUE(isql("create database '" + dsn() + "' user '" + Env("TARNWELL_TEST_FB_USER") + "' password '" +
                         Env("TARNWELL_TEST_FB_PASSWORD") + "';\n"
                         "create table t (id integer not null primary key, v varchar(40));\ncommit;\n",
                     false));
    addRows(100);
  }
  void TearDown() override {
    if (!db.empty()) (void)isql("drop database;\n");
    BackupStoreFixture::TearDown();
  }

  std::string dsn() const { return "localhost/" + Env("TARNWELL_TEST_FB_PORT") + ":" + db; }

  // isql on the test database (or, with connect false, a script that opens one itself).
  Result<process::Output> isql(const std::string& sql, bool connect = true, const std::string& on = "") const {
    process::Command cmd{.path = "isql-fb", .args = {"-q", "-bail"}};
    if (connect) cmd.args.insert(cmd.args.end(), {"-user", Env("TARNWELL_TEST_FB_USER"), on.empty() ? dsn() : on});
    cmd.env = {{"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}, {"ISC_USER", Env("TARNWELL_TEST_FB_USER")}};
    cmd.input = sql;
    return process::Run(longCtx(), cmd);
  }
  int rows_ = 0;
  void addRows(int n) {
    std::string sql;
    for (int i = 0; i < n; ++i, ++rows_) sql += fmt::format("insert into t values ({}, 'linha {}');\n", rows_, rows_);
    ASSERT_TRUE(isql(sql + "commit;\n"));
  }

  config::FilePtr incrementalDocument() const {
    auto cfg = document();
    cfg->firebird_profiles[0].database = db;
    cfg->cloud_profiles = {testenv::TestS3Profile("incr-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name())};
    auto& job = cfg->backup_jobs[0];
    job.cloud_profile_id = "s3";
    job.kind = "incremental";
    // Never due while the test runs: each run is one asked for by hand, the highest level the copies carry.
    job.levels = {{0, "0 0 1 1 *"}, {1, "0 0 1 1 *"}, {2, "0 0 1 1 *"}};
    job.compress = true;
    job.post_verify = true;
    job.retention_count = 1;
    return cfg;
  }

  Result<process::Output> aws(std::vector<std::string> args) const { return testenv::AwsCli(std::move(args)); }

  // The rows of the database that the copies keys (level 0 first) restore to, by the standard tools.
  int restoredRows(const std::vector<std::string>& keys, const std::string& name) const {
    std::vector<std::string> files;
    for (const auto& k : keys) {
      std::string gz = dir.str() + "/" + name + "-" + fs::path(k).filename().string();
      auto got = aws({"s3api", "get-object", "--bucket", Env("TARNWELL_TEST_S3_BUCKET"), "--key", k, gz});
      EXPECT_TRUE(got) << k << ": " << (got ? "" : got.error().Text());
      EXPECT_TRUE(process::Run(longCtx(), {.path = "gunzip", .args = {"-f", gz}}));
      files.push_back(gz.substr(0, gz.size() - 3));
    }
    std::string target = dir.str() + "/" + name + ".fdb";
    process::Command r{.path = "nbackup", .args = {"-R", target}};
    r.args.insert(r.args.end(), files.begin(), files.end());
    r.env = {{"ISC_USER", Env("TARNWELL_TEST_FB_USER")}, {"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}};
    process::Output out;
    auto restored = process::Run(longCtx(), r, &out);
    EXPECT_TRUE(restored) << out.out << out.err;
    auto counted = isql("set heading off;\nselect count(*) from t;\n", true, target);
    EXPECT_TRUE(counted) << (counted ? "" : counted.error().Text());
    return counted ? std::stoi(TrimSpace(counted->out)) : -1;
  }
};

}  // namespace

TEST_F(IncrementalRun, AChainOnS3KeepsItsLevelZeroAndRestoresEachPoint) {
  auto cfg = incrementalDocument();
  struct Point {
    int level;
    int rows;
    std::string key;
  };
  std::vector<Point> points;
  for (int want : {0, 1, 2, 2}) {
    auto out = runJob(cfg);
    ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
    const auto& r = *out.record;
    EXPECT_EQ(r.level, want) << r.log;
    EXPECT_FALSE(r.nbk_guid.empty());
    EXPECT_TRUE(r.remote_key.ends_with(fmt::format(".n{}.nbk.gz", want))) << r.remote_key;
    EXPECT_NE(r.log.find("--- teste de restauração da cadeia ---"), std::string::npos) << r.log;
    EXPECT_NE(r.tables.find("\"T\":" + std::to_string(rows_)), std::string::npos) << r.tables;
    points.push_back({want, rows_, r.remote_key});
    addRows(10);
    // The template names copies to the second: two level 2s in one second would be one key.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  // Retention keeps one copy: the newest level 2, and what it builds on (the level 1 and the level 0);
  // the first level 2 goes, with its manifest.
  auto listed = aws({"s3api", "list-objects-v2", "--bucket", Env("TARNWELL_TEST_S3_BUCKET"), "--prefix",
                     cfg->cloud_profiles[0].prefix + "/", "--query", "Contents[].Key", "--output", "text"});
  ASSERT_TRUE(listed);
  for (size_t i : {0, 1, 3}) {
    EXPECT_NE(listed->out.find(points[i].key), std::string::npos) << points[i].key << " in " << listed->out;
    EXPECT_NE(listed->out.find(points[i].key + ".tarnwell.json"), std::string::npos);
  }
  EXPECT_EQ(listed->out.find(points[2].key), std::string::npos) << listed->out;

  // The newest level 2's manifest names its level 1.
  std::string mpath = dir.str() + "/m.json";
  ASSERT_TRUE(aws({"s3api", "get-object", "--bucket", Env("TARNWELL_TEST_S3_BUCKET"), "--key",
                   points[3].key + ".tarnwell.json", mpath}));
  auto m = storage::ParseManifest(*platform::ReadFile(mpath));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->level, 2);
  EXPECT_EQ(m->builds_on, points[1].key);

  // The drawer's preview says the same, and why the level 0 stays.
  auto dest = storage::NewFromProfile(Context::Background(), &cfg->cloud_profiles[0], SystemClock());
  ASSERT_TRUE(dest) << dest.error().Text();
  auto view = backup::PreviewRetention(Context::Background(), *cfg, cfg->backup_jobs[0], cfg->cloud_profiles[0],
                                       **dest, backup::ArchiveKind::ArchiveGzip);
  ASSERT_TRUE(view) << view.error().Text();
  ASSERT_EQ(view->copies.size(), 3u);
  EXPECT_TRUE(view->copies.back().object.key.ends_with(".n0.nbk.gz"));
  EXPECT_EQ(storage::KeptByNames(view->copies.back().kept_by), std::vector<std::string>{"built_on"});

  // Each point comes back with the rows it had.
  EXPECT_EQ(restoredRows({points[0].key}, "p0"), points[0].rows);
  EXPECT_EQ(restoredRows({points[0].key, points[1].key}, "p1"), points[1].rows);
  EXPECT_EQ(restoredRows({points[0].key, points[1].key, points[3].key}, "p3"), points[3].rows);
}

namespace {

// Firebird's tools in a folder of their own, nbackup replaced by one that starts the real copy and then
// stalls (as on a slow disk) until it is killed; gbak, isql and the service tool are the real ones.
std::string stallingTools(const std::string& dir) {
  fs::create_directories(dir);
  for (const char* t : {"gbak", "isql-fb", "fbsvcmgr", "gfix"}) fs::create_symlink(std::string("/usr/bin/") + t, dir + "/" + t);
  std::ofstream(dir + "/nbackup") << "#!/bin/bash\n"
                                     "# the real copy, read slowly: the database stays locked meanwhile\n"
                                     "/usr/bin/nbackup \"$@\" | { head -c 65536; sleep 60; cat; }\n";
  fs::permissions(dir + "/nbackup", fs::perms::owner_all);
  return dir + "/gbak";
}

}  // namespace

// A cancel while nbackup copies: nothing is stored or left in staging, and the database is not left
// locked for backup (its writes would go on piling into a delta file).
TEST_F(IncrementalRun, ACancelMidCopyLeavesNothingAndTheDatabaseUnlocked) {
  auto cfg = incrementalDocument();
  cfg->firebird_profiles[0].gbak_path = stallingTools(dir.str() + "/tools");
  Context ctx = Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ctx.Cancel();
  });
  auto out = runJob(cfg, "daily", nullptr, nullptr, ctx);
  cancel.join();
  ASSERT_FALSE(out.err);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, history::RunStatus::Cancelled) << out.record->log;
  EXPECT_NE(out.record->log.find("bloqueio encerrado"), std::string::npos) << out.record->log;
  auto state = isql("set heading off;\nselect mon$backup_state from mon$database;\n");
  ASSERT_TRUE(state);
  EXPECT_EQ(TrimSpace(state->out), "0");
  auto listed = aws({"s3api", "list-objects-v2", "--bucket", Env("TARNWELL_TEST_S3_BUCKET"), "--prefix",
                     cfg->cloud_profiles[0].prefix + "/", "--query", "length(Contents || `[]`)"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(TrimSpace(listed->out), "0");
  for (auto& e : fs::recursive_directory_iterator(staging)) {
    EXPECT_TRUE(e.is_directory()) << "left in staging: " << e.path();
  }
}

// The server makes the level itself when the job asks for it ("on"): it writes into the folder it shares
// with us, which keeps nothing after, and the chain still restores.
TEST_F(IncrementalRun, TheServerWritesTheLevelWhenAskedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the shared folder is given to the server's group, which needs root here";
  std::string t = "/var/tmp/tarnwell-incr-XXXXXX";
  std::string shared = ::mkdtemp(t.data());
  ::chmod(shared.c_str(), 0755);
  sharedTemp = shared;
  auto cfg = incrementalDocument();
  cfg->backup_jobs[0].gbak_options.service_manager = "on";
  std::vector<std::string> keys;
  for (int want : {0, 1}) {
    auto out = runJob(cfg);
    ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
    EXPECT_EQ(out.record->level, want);
    EXPECT_NE(out.record->log.find("caminho: servidor (service manager, action_nbak)"), std::string::npos)
        << out.record->log;
    keys.push_back(out.record->remote_key);
    addRows(5);
  }
  for (auto& e : fs::recursive_directory_iterator(shared)) {
    EXPECT_TRUE(e.is_directory()) << "left where the server writes: " << e.path();
  }
  EXPECT_EQ(restoredRows(keys, "srv"), rows_ - 5);
  fs::remove_all(shared);
}

// With a further destination, each level there names its own copy of what it builds on; a destination
// that missed a level gets no level above it (the run is partial, saying why) rather than a copy that
// could never be restored there.
TEST_F(IncrementalRun, AFurtherDestinationNeverHoldsALevelWithoutItsChain) {
  auto cfg = incrementalDocument();
  const std::string nas = dir.str() + "/nas";
  fs::create_directories(nas);
  cfg->cloud_profiles.push_back({.id = "nas", .name = "NAS", .provider = "local", .prefix = "outra", .base_path = nas});
  cfg->backup_jobs[0].copy_to = {"nas"};
  cfg->backup_jobs[0].retention_count = 0;
  auto run = [&] {
    auto out = runJob(cfg);
    EXPECT_TRUE(out.record) << out.err.error().Text();
    addRows(3);
    return out.record.value_or(history::RunRecord{});
  };
  auto l0 = run();
  ASSERT_EQ(l0.status, history::RunStatus::Success) << l0.log;
  // The NAS is away for the level 1: a file where its folder should be.
  cfg->cloud_profiles[1].base_path = nas + "/away";
  std::ofstream(nas + "/away") << "not a folder";
  auto l1 = run();
  EXPECT_EQ(l1.level, 1);
  EXPECT_EQ(l1.status, history::RunStatus::Partial) << l1.log;
  fs::remove(nas + "/away");
  cfg->cloud_profiles[1].base_path = nas;
  auto l2 = run();
  EXPECT_EQ(l2.level, 2);
  EXPECT_EQ(l2.status, history::RunStatus::Partial) << l2.log;
  EXPECT_NE(l2.log.find("a cópia de nível 1 de que este nível depende (" + l1.nbk_guid + ") não está neste destino"),
            std::string::npos)
      << l2.log;
  // At the NAS only the level 0, whose manifest names no parent; the main destination has the chain.
  std::vector<std::string> atNas;
  for (auto& e : fs::recursive_directory_iterator(nas)) {
    if (e.is_regular_file() && !e.path().string().ends_with(".tarnwell.json")) atNas.push_back(e.path().filename().string());
  }
  ASSERT_EQ(atNas.size(), 1u);
  EXPECT_TRUE(atNas[0].ends_with(".n0.nbk.gz")) << atNas[0];
}

// Levels in AES ZIPs: the restore test of a level 1 unpacks its level 0 with the job's password, and the
// archive holds the level under its own name.
TEST_F(IncrementalRun, ZipLevelsAreUnpackedForTheTestOfTheChain) {
  auto cfg = incrementalDocument();
  auto& job = cfg->backup_jobs[0];
  job.archive_password_ref = "job/daily/archive_password";
  ASSERT_TRUE(secrets::Set(job.archive_password_ref, "s3gr3do de teste"));
  std::string key;
  for (int want : {0, 1}) {
    auto out = runJob(cfg);
    ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
    EXPECT_EQ(out.record->level, want);
    EXPECT_TRUE(out.record->remote_key.ends_with(fmt::format(".n{}.nbk.zip", want))) << out.record->remote_key;
    key = out.record->remote_key;
    addRows(2);
  }
  std::string zip = dir.str() + "/l1.zip";
  ASSERT_TRUE(aws({"s3api", "get-object", "--bucket", Env("TARNWELL_TEST_S3_BUCKET"), "--key", key, zip}));
  auto listing = process::Run(longCtx(), {.path = "7z", .args = {"l", "-slt", "-ps3gr3do de teste", zip}});
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->out.find(".n1.nbk\n"), std::string::npos) << listing->out;
}
