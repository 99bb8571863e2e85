// A data folder with a connection to the test Firebird server, a destination and a job, for the tests
// that run whole backups.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/engine.h"
#include "config/config.h"
#include "execwin/process.h"
#include "jobs/sqlite_store.h"
#include "platform/file.h"
#include "secrets/secrets.h"
#include "support/testenv.h"

namespace tarnwell::testenv {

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

  std::vector<std::filesystem::path> storedFiles() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Restores a .fbk with the real gbak into a fresh database; returns gbak's wait status.
  Status restores(const std::string& fbk) const {
    std::string fdb = dir.str() + "/restored-" + std::to_string(::rand()) + ".fdb";
    auto r = execwin::Run(Context::Background(),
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
  std::shared_ptr<jobs::Store> store;
  // Where the engine may share a folder with the database server when staging is out of its reach (the
  // test folders are): none, so runs go over the network unless a test gives one.
  std::string sharedTemp;
  void SetUp() override {
    BackupFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = jobs::OpenSQLite(dir.str());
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
    return e.RunJob(ctx, job);
  }
};

}  // namespace tarnwell::testenv
