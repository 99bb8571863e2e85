// A data folder with a connection to the test Firebird server, a destination and a job, for the tests
// that run whole backups.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "backup/engine.h"
#include "config/config.h"
#include "process/process.h"
#include "history/sqlite_store.h"
#include "platform/file.h"
#include "secrets/secrets.h"
#include "support/memory_destination.h"
#include "support/testenv.h"

namespace tarnwell::testenv {

// A database big enough for a multipart upload (5 MiB parts), made once per test-services start.
inline std::string BigDatabase() {
  namespace fs = std::filesystem;
  std::string path = fs::path(Env("TARNWELL_TEST_FB_DATABASE")).parent_path().string() + "/faults-big.fdb";
  std::string conn = "localhost/" + Env("TARNWELL_TEST_FB_PORT") + ":" + path;
  auto probe = process::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                            {.path = "isql-fb",
                             .args = {"-q", "-user", Env("TARNWELL_TEST_FB_USER"), conn},
                             .env = {{"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}}});
  if (probe) return path;
  std::string pw = Env("TARNWELL_TEST_FB_PASSWORD");
  std::string sql = "create database '" + conn + "' user '" + Env("TARNWELL_TEST_FB_USER") + "' password '" +
                    pw +
                    "' page_size 8192;\n"
                    "create table chunks (id integer not null primary key, body varchar(8000));\n"
                    "commit;\n"
                    "set term ^;\n"
                    "execute block as declare i integer = 0; begin\n"
                    "  while (i < 1700) do begin\n"
                    "    insert into chunks values (:i, rpad('', 8000, uuid_to_char(gen_uuid())));\n"
                    "    i = i + 1;\n"
                    "  end\n"
                    "end^\n"
                    "set term ;^\n"
                    "commit;\n";
  std::string script =
      fs::temp_directory_path().string() + "/faults-big-" + std::to_string(::getpid()) + ".sql";
  std::ofstream(script) << sql;
  auto made = process::Run(Context::Background().WithTimeout(std::chrono::minutes(2)),
                           {.path = "isql-fb", .args = {"-q", "-bail", "-i", script}});
  fs::remove(script);
  if (!made) return "";
  return path;
}

// Debian's AWS CLI against the S3 test server, as an independent client.
inline Result<process::Output> AwsCli(std::vector<std::string> args) {
  args.insert(args.begin(), {"--endpoint-url", Env("TARNWELL_TEST_S3_ENDPOINT")});
  return process::Run(Context::Background().WithTimeout(std::chrono::minutes(2)),
                      {.path = "/usr/bin/aws",
                       .args = std::move(args),
                       .env = {{"AWS_ACCESS_KEY_ID", Env("TARNWELL_TEST_S3_ACCESS_KEY")},
                               {"AWS_SECRET_ACCESS_KEY", Env("TARNWELL_TEST_S3_SECRET_KEY")},
                               {"AWS_DEFAULT_REGION", "us-east-1"},
                               {"AWS_EC2_METADATA_DISABLED", "true"},
                               {"AWS_CONFIG_FILE", "/dev/null"},
                               {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                               {"AWS_PAGER", ""}}});
}

// The S3 test server as a destination under prefix, its keys stored under the references it names.
inline config::CloudProfile TestS3Profile(const std::string& prefix) {
  EXPECT_TRUE(secrets::Set("cloud/s3/access_key", Env("TARNWELL_TEST_S3_ACCESS_KEY")));
  EXPECT_TRUE(secrets::Set("cloud/s3/secret_key", Env("TARNWELL_TEST_S3_SECRET_KEY")));
  return {.id = "s3",
          .name = "S3 de teste",
          .provider = "minio",
          .endpoint = Env("TARNWELL_TEST_S3_ENDPOINT"),
          .region = "us-east-1",
          .bucket = Env("TARNWELL_TEST_S3_BUCKET"),
          .prefix = prefix,
          .path_style = true,
          .access_key_ref = "cloud/s3/access_key",
          .secret_ref = "cloud/s3/secret_key"};
}

class BackupFixture : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.str()};
  ScopedEnv cache{"XDG_CACHE_HOME", dir.str() + "/cache"};
  std::shared_ptr<secrets::MemoryBackend> vault = std::make_shared<secrets::MemoryBackend>();
  std::string dest = dir.str() + "/dest";
  std::string staging = dir.str() + "/staging";

  void SetUp() override {
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
    secrets::UseBackend(vault);
    std::filesystem::create_directories(dest);
    ASSERT_TRUE(secrets::Set("fb/demo/password", Env("TARNWELL_TEST_FB_PASSWORD")));
  }
  void TearDown() override { secrets::UseBackend(nullptr); }

  config::FirebirdProfile demoProfile() const {
    return {.id = "demo",
            .name = "Demo",
            .host = Env("TARNWELL_TEST_FB_HOST"),
            .port = std::stoll(Env("TARNWELL_TEST_FB_PORT")),
            .database = Env("TARNWELL_TEST_FB_DATABASE"),
            .user = Env("TARNWELL_TEST_FB_USER"),
            .password_ref = "fb/demo/password",
            .auth_plugin = "Srp256"};
  }

  // A document with the demo connection, a local folder and one job "daily" writing into it.
  config::FilePtr document() const {
    auto f = config::DefaultFile();
    f->app.staging_dir = staging;
    f->firebird_profiles = {demoProfile()};
    f->cloud_profiles = {{.id = "pasta", .name = "Pasta", .provider = "local", .prefix = "fb", .base_path = dest}};
    f->backup_jobs = {{.id = "daily",
                       .name = "Diário",
                       .firebird_profile_id = "demo",
                       .cloud_profile_id = "pasta",
                       .enabled = true,
                       .path_template = "{prefix}/{customer}/{job_name}_{timestamp}.fbk",
                       .customer = "acme"}};
    return f;
  }

  // The copies at the folder destination (their manifests left out).
  std::vector<std::filesystem::path> storedFiles() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dest)) {
      if (e.is_regular_file() && !e.path().string().ends_with(".tarnwell.json")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Restores a .fbk with the real gbak into a fresh database; returns gbak's wait status.
  Status restores(const std::string& fbk) const {
    std::string fdb = dir.str() + "/restored-" + std::to_string(::rand()) + ".fdb";
    auto r = process::Run(Context::Background(),
                          {.path = "gbak",
                           .args = {"-c", "-user", Env("TARNWELL_TEST_FB_USER"), fbk, fdb},
                           .env = {{"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}}});
    std::filesystem::remove(fdb);
    if (!r) return Fail(r.error());
    return Ok();
  }
};

// The same with a run history of its own in the data folder.
class BackupStoreFixture : public BackupFixture {
 protected:
  std::shared_ptr<history::Store> store;
  // Where the engine may share a folder with the database server when staging is out of its reach (the
  // test folders are): none, so runs go over the network unless a test gives one.
  std::string sharedTemp;
  // Set by a test that is not about storage: the runs store their copies here instead of the job's
  // destination.
  std::optional<testing::MemoryDestination> memory;
  void SetUp() override {
    BackupFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = history::OpenSQLite(dir.str());
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
  }

  // One run of a job of cfg, recorded in this fixture's history.
  backup::RunOutcome runJob(config::FilePtr cfg, const std::string& job = "daily",
                            backup::ProgressFunc progress = nullptr, backup::LiveUpdateFunc live = nullptr,
                            const Context& ctx = Context::Background()) {
    backup::Engine e;
    e.Config = std::move(cfg);
    e.Store = store;
    e.Progress = std::move(progress);
    e.Live = std::move(live);
    e.SharedTemp = sharedTemp;
    if (memory) {
      e.OpenDestination = [m = *memory](const Context&, const config::CloudProfile&) {
        return Result<std::unique_ptr<storage::Destination>>(std::make_unique<testing::MemoryDestination>(m));
      };
    }
    return e.RunJob(ctx, job);
  }
};

}  // namespace tarnwell::testenv
