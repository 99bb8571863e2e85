#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>

#include <fstream>
#include <thread>

#include "app/app.h"
#include "history/sqlite_store.h"
#include "platform/file.h"
#include "secrets/secrets.h"
#include "support/testenv.h"
#include "support/recording_server.h"

using namespace tarnwell;
using namespace tarnwell::app;

namespace {

// A store that refuses to write one reference, to see what a failure part way leaves behind.
class FailingBackend : public secrets::MemoryBackend {
 public:
  std::string failTarget;
  Status Write(const std::string& target, const std::string& user, const std::string& value) override {
    if (target == failTarget) return Fail(Error("store refused"));
    return MemoryBackend::Write(target, user, value);
  }
};

class AppTest : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  testenv::ScopedEnv appdata{"APPDATA", dir.str()};
  std::shared_ptr<FailingBackend> vault = std::make_shared<FailingBackend>();
  std::unique_ptr<App> core;

  void SetUp() override {
    secrets::UseBackend(vault);
    auto f = config::DefaultFile();
    f->firebird_profiles = {{.id = "fb1", .name = "Um", .database = "/srv/um.fdb"}, {.id = "fb2", .name = "Dois", .database = "/srv/dois.fdb"}};
    f->cloud_profiles = {{.id = "c1", .provider = "local", .base_path = dir.str()},
                         {.id = "aws", .provider = "aws", .access_key_ref = "AWS-default", .secret_ref = " aws-default"}};
    f->backup_jobs = {{.id = "j1", .name = "Primeiro", .firebird_profile_id = "fb1", .cloud_profile_id = "c1"},
                      {.id = "j2", .name = "Segundo", .firebird_profile_id = "fb1", .cloud_profile_id = "c1"}};
    ASSERT_TRUE(config::Save(*f));
    auto a = App::Open(SystemClock());
    ASSERT_TRUE(a) << a.error().Text();
    core = std::move(*a);
  }
  void TearDown() override {
    if (core) (void)core->Close();
    secrets::UseBackend(nullptr);
  }
  std::string fileText() { return *platform::ReadFile(config::ConfigPath()); }
};

// The process's mapped memory in KiB. A thread that has returned leaves /proc/self/task at once, but
// until it is joined its stack stays mapped and cannot be handed to the next thread.
long mappedKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

long threadStackKiB() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return static_cast<long>(size / 1024);
}

}  // namespace

TEST_F(AppTest, DeletionsCheckWhatJobsUse) {
  std::string before = fileText();
  EXPECT_EQ(core->DeleteFirebirdProfile("fb1").error().Text(),
            "conexão \"fb1\" está em uso pelo job \"Primeiro\" — remova ou altere o job antes");
  EXPECT_EQ(core->DeleteCloudProfile("c1").error().Text(),
            "destino \"c1\" está em uso pelo job \"Primeiro\" — remova ou altere o job antes");
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(core->DeleteFirebirdProfile("").error().Text(), "id da conexão é obrigatório");
  EXPECT_EQ(core->DeleteCloudProfile("").error().Text(), "id do destino é obrigatório");
  EXPECT_EQ(core->DeleteBackupJob("").error().Text(), "id do job é obrigatório");
  EXPECT_EQ(core->DeleteFirebirdProfile("none").error().Text(), "conexão \"none\" não encontrada");
  EXPECT_EQ(core->DeleteCloudProfile("none").error().Text(), "destino \"none\" não encontrado");
  EXPECT_EQ(core->DeleteBackupJob("none").error().Text(), "job \"none\" não encontrado");

  // A job's deletion keeps its runs and its archive password.
  ASSERT_TRUE(core->SetArchivePassword("j1", "zip"));
  history::RunRecord r{.id = "r1", .job_id = "j1", .started_at = std::chrono::system_clock::now(), .status = history::RunStatus::Success};
  ASSERT_TRUE(core->Store()->InsertRun(Context::Background(), r));
  ASSERT_TRUE(core->DeleteBackupJob("j1"));
  EXPECT_TRUE(core->Store()->GetRun(Context::Background(), "r1"));
  EXPECT_EQ(*secrets::Get("job/j1/archive_password"), "zip");
  EXPECT_EQ(core->DeleteFirebirdProfile("fb1").error().Text(),
            "conexão \"fb1\" está em uso pelo job \"Segundo\" — remova ou altere o job antes");
  ASSERT_TRUE(core->DeleteBackupJob("j2"));
  // The connection's password leaves the store with it; the aws-default login is no stored secret.
  ASSERT_TRUE(core->SetFirebirdPassword("fb1", "senha-um"));
  std::string ref = (*core->Config()->FirebirdProfileByID("fb1"))->password_ref;
  ASSERT_FALSE(ref.empty());
  auto gone = core->DeleteFirebirdProfile("fb1");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->removed, 1);
  EXPECT_EQ(gone->error, "");
  EXPECT_TRUE(secrets::IsNotFound(secrets::Get(ref).error()));
  auto aws = core->DeleteCloudProfile("aws");
  ASSERT_TRUE(aws);
  EXPECT_EQ(aws->removed, 0);
  auto reloaded = config::Load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->firebird_profiles.size(), 1u);
  // The job's archive password stays: the ZIP copies already stored need it.
  EXPECT_EQ(*secrets::Get("job/j1/archive_password"), "zip");
}

// A secret another record still names is not deleted with the first.
TEST_F(AppTest, ASecretSharedByAnotherRecordStays) {
  ASSERT_TRUE(secrets::Set("fb/shared/password", "pw"));
  auto f = std::make_shared<config::File>(*core->Config());
  for (auto& p : f->firebird_profiles) p.password_ref = "fb/shared/password";
  f->backup_jobs.clear();
  ASSERT_TRUE(config::Save(*f));
  ASSERT_TRUE(core->Reload());
  auto first = core->DeleteFirebirdProfile("fb1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->removed, 0);
  EXPECT_EQ(*secrets::Get("fb/shared/password"), "pw");
  auto second = core->DeleteFirebirdProfile("fb2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->removed, 1);
  EXPECT_TRUE(secrets::IsNotFound(secrets::Get("fb/shared/password").error()));
}

TEST_F(AppTest, UpsertReplacesTheFirstAndDeleteRemovesEvery) {
  auto cfg = std::make_shared<config::File>(*core->Config());
  cfg->firebird_profiles.push_back({.id = "fb2", .name = "Dois de novo"});
  core->SetConfig(cfg);
  ASSERT_TRUE(core->UpsertFirebirdProfile({.id = "fb2", .name = "Novo"}));
  EXPECT_EQ(core->Config()->firebird_profiles[1].name, "Novo");
  EXPECT_EQ(core->Config()->firebird_profiles[2].name, "Dois de novo");
  ASSERT_TRUE(core->UpsertFirebirdProfile({.id = "fb3"}));
  EXPECT_EQ(core->Config()->firebird_profiles.back().id, "fb3");
  ASSERT_TRUE(core->DeleteFirebirdProfile("fb2"));
  for (const auto& p : core->Config()->firebird_profiles) EXPECT_NE(p.id, "fb2");
  // A reader keeps the document it took while changes install new ones.
  config::FilePtr held = core->Config();
  ASSERT_TRUE(core->UpsertFirebirdProfile({.id = "fb4"}));
  EXPECT_EQ(held->firebird_profiles.size() + 1, core->Config()->firebird_profiles.size());
}

TEST_F(AppTest, Secrets) {
  // The reference is filled in memory; the file shows it only after the next save.
  ASSERT_TRUE(core->SetFirebirdPassword("fb2", "s3nha"));
  EXPECT_EQ(*secrets::Get("fb/fb2/password"), "s3nha");
  EXPECT_EQ(core->Config()->FirebirdProfileByID("fb2").value()->password_ref, "fb/fb2/password");
  EXPECT_NE(fileText().find("password_ref: \"\""), std::string::npos);
  EXPECT_TRUE(core->HasFirebirdPassword("fb2"));
  EXPECT_FALSE(core->HasFirebirdPassword("fb1"));
  EXPECT_EQ(core->SetFirebirdPassword("x", "y").error().Text(), "conexão \"x\" não encontrada");

  // A failure on the access key writes nothing for the secret key.
  vault->failTarget = "tarnwell:cloud/c1/access_key";
  EXPECT_FALSE(core->SetCloudCredentials("c1", "AK", "SK"));
  EXPECT_FALSE(secrets::Get("cloud/c1/secret_key"));
  EXPECT_FALSE(core->HasCloudCredentials("c1"));
  vault->failTarget.clear();
  ASSERT_TRUE(core->SetCloudCredentials("c1", "AK", "SK"));
  EXPECT_TRUE(core->HasCloudCredentials("c1"));
  // The AWS command-line login needs nothing in the store.
  EXPECT_TRUE(core->HasCloudCredentials("aws"));
  EXPECT_FALSE(core->HasCloudCredentials("missing"));

  ASSERT_TRUE(core->SetArchivePassword("j2", "zip"));
  EXPECT_NE(fileText().find("archive_password_ref: job/j2/archive_password"), std::string::npos);
  EXPECT_TRUE(core->HasArchivePassword("j2"));
  ASSERT_TRUE(core->ClearArchivePassword("j2"));
  EXPECT_FALSE(core->HasArchivePassword("j2"));
  EXPECT_FALSE(secrets::Get("job/j2/archive_password"));
  EXPECT_EQ(core->Config()->BackupJobByID("j2").value()->archive_password_ref, "");
}

TEST_F(AppTest, ListRunsLimitsAndReload) {
  auto t0 = std::chrono::system_clock::now();
  for (int i = 0; i < 60; ++i) {
    history::RunRecord r{.id = "r" + std::to_string(i), .job_id = i % 2 ? "j1" : "j2",
                      .started_at = t0 + std::chrono::seconds(i), .status = history::RunStatus::Success};
    ASSERT_TRUE(core->Store()->InsertRun(Context::Background(), r));
  }
  EXPECT_EQ(core->ListRuns(Context::Background(), "", 0)->size(), 20u);
  EXPECT_EQ(core->ListRuns(Context::Background(), "j1", 0)->size(), 30u);
  EXPECT_EQ(core->ListRuns(Context::Background(), "", 55)->size(), 55u);
  EXPECT_EQ(core->ListRuns(Context::Background(), "", 0)->front().id, "r59");

  EXPECT_EQ(*core->PathPreview(""), "firebird/acme/demo/2026/06/01/daily_023000.fbk");
  // Reload reads the file again; a broken file keeps the document in memory.
  auto held = core->Config();
  ASSERT_TRUE(platform::WriteFileAtomic(config::ConfigPath(), "app: [broken", 0600));
  auto st = core->Reload();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("parse config: "));
  EXPECT_EQ(core->Config(), held);
  ASSERT_TRUE(core->Save());
  ASSERT_TRUE(core->Reload());
  EXPECT_EQ(*core->Config(), *held);
}

// Every run sends its e-mail report on a thread of its own; the finished ones must not pile up in a
// program that runs for months.
TEST_F(AppTest, ReportThreadsDoNotPileUpOverManyRuns) {
  // One heap for every thread, so that the mapped size grows only with thread stacks.
  ::mallopt(M_ARENA_MAX, 1);
  testenv::RecordingServer reports;
  reports.Answer("POST /api/mail/report", 202, "");
  ASSERT_TRUE(secrets::Set(std::string(secrets::kMailTokenRef), "tok"));
  config::AppSettings settings = core->Config()->app;
  settings.mail_report_enabled = true;
  settings.mail_report_url = reports.URL();
  settings.staging_dir = dir.str() + "/staging";
  ASSERT_TRUE(core->SaveAppSettings(settings));
  ASSERT_TRUE(core->SetFirebirdPassword("fb1", "pw"));
  // A pre-backup command that fails ends each run early but recorded, with no database needed.
  config::BackupJob job = *core->Config()->BackupJobByID("j1").value();
  job.enabled = true;
  job.pre_actions = {{.id = "a1", .type = "command", .enabled = true, .command = "exit 3"}};
  ASSERT_TRUE(core->UpsertBackupJob(job));

  auto runUntilReported = [&](size_t n) {
    auto out = core->RunBackup(Context::Background(), "j1", nullptr);
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Failed);
    for (int i = 0; i < 2000 && reports.Requests().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reports.Requests().size(), n);
  };
  runUntilReported(1);
  long before = mappedKiB();
  for (size_t n = 2; n <= 21; ++n) runUntilReported(n);
  long after = mappedKiB();
  long stack = threadStackKiB();
  ASSERT_GT(before, 0);
  ASSERT_GT(stack, 0);
  // The last report or two may still be finishing; threads never joined would keep one stack per run.
  EXPECT_LT(after - before, 4 * stack) << before << " KiB mapped after the first run, " << after
                                       << " KiB after 20 more; a thread stack is " << stack << " KiB";
  for (const auto& r : reports.Requests()) EXPECT_EQ(r.Header("authorization"), "Bearer tok");
}
