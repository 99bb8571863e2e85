// The real tarnwell program in a data folder of its own, with the test Firebird server and the test
// Secret Service: helpers for the fault and security tests that need the whole program.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "process/process.h"
#include "gui/headless.h"
#include "platform/file.h"
#include "secrets/secrets.h"
#include "support/testenv.h"

namespace tarnwell::testenv {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every regular file under dir, with its bytes.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = ReadAll(e.path());
  }
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string data = dir.str() + "/Tarnwell";
  std::string dest = dir.str() + "/dest";
  std::string staging = dir.str() + "/staging";
  // Connection and secret names of this process only: the keyring is shared by parallel tests.
  std::string fbID = "fb" + std::to_string(::getpid());

  void SetUp() override {
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_KEYRING");
    std::filesystem::create_directories(dest);
    std::filesystem::create_directories(data);
  }

  std::map<std::string, std::string> env() const {
    return {{"APPDATA", dir.str()}, {"TMPDIR", dir.str()}, {"XDG_CACHE_HOME", dir.str() + "/cache"}};
  }

  // The demo connection, a local folder and a job "daily" in config.yaml; the password in the keyring.
  config::FilePtr document(bool verbose = true) const {
    auto f = config::DefaultFile();
    f->app.staging_dir = staging;
    f->firebird_profiles = {{.id = fbID,
                             .name = "Demo",
                             .host = Env("TARNWELL_TEST_FB_HOST"),
                             .port = std::stoll(Env("TARNWELL_TEST_FB_PORT")),
                             .database = Env("TARNWELL_TEST_FB_DATABASE"),
                             .user = Env("TARNWELL_TEST_FB_USER"),
                             .password_ref = "fb/" + fbID + "/password",
                             .auth_plugin = "Srp256"}};
    f->cloud_profiles = {
        {.id = "pasta", .name = "Pasta", .provider = "local", .prefix = "fb", .base_path = dest}};
    f->backup_jobs = {{.id = "daily",
                       .name = "Diario",
                       .firebird_profile_id = fbID,
                       .cloud_profile_id = "pasta",
                       .enabled = true,
                       .path_template = "{prefix}/{job_name}_{timestamp}.fbk"}};
    f->backup_jobs[0].gbak_options.verbose = verbose;
    return f;
  }
  void writeConfig(const config::File& f) const {
    ScopedEnv appdata("APPDATA", dir.str());
    ASSERT_TRUE(config::Save(f));
  }
  void storeFirebirdPassword() const {
    auto prev = secrets::CurrentBackend();
    secrets::UseBackend(secrets::NewSecretServiceBackend());
    auto st = secrets::Set("fb/" + fbID + "/password", Env("TARNWELL_TEST_FB_PASSWORD"));
    secrets::UseBackend(prev);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void TearDown() override {
    auto prev = secrets::CurrentBackend();
    secrets::UseBackend(secrets::NewSecretServiceBackend());
    (void)secrets::Delete("fb/" + fbID + "/password");
    secrets::UseBackend(prev);
  }

  // The program run to its end (at most a minute), with both outputs.
  process::Output program(std::vector<std::string> args,
                          std::map<std::string, std::string> extraEnv = {}) const {
    auto e = env();
    for (auto& [k, v] : extraEnv) e[k] = v;
    process::Output partial;
    auto r = process::Run(Context::Background().WithTimeout(std::chrono::minutes(1)),
                          {.path = TARNWELL_BIN, .args = std::move(args), .env = e}, &partial);
    if (r) return *r;
    return partial;
  }
};

}  // namespace tarnwell::testenv
