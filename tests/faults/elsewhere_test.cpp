// Copies read back from the destination alone: a data folder that never ran the job, with only the
// destination configured, lists what is there from the manifests, restores and tests a copy (a ZIP's
// password typed), and finds out a copy that changed before gbak ever reads it.
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "faults/program.h"
#include "platform/host.h"
#include "storage/manifest.h"

using namespace tarnwell;
using namespace std::chrono_literals;
using testenv::Env;
namespace fs = std::filesystem;

namespace {

class Elsewhere : public testenv::ProgramTest {
 protected:
  testenv::TempDir other;  // the new machine's data folder
  std::string s3Prefix = "elsewhere-" + std::to_string(::getpid());

  config::CloudProfile s3Profile() const {
    return {.id = "balde",
            .name = "Balde",
            .provider = "minio",
            .endpoint = Env("TARNWELL_TEST_S3_ENDPOINT"),
            .region = "us-east-1",
            .bucket = Env("TARNWELL_TEST_S3_BUCKET"),
            .prefix = s3Prefix,
            .path_style = true,
            .access_key_ref = "cloud/balde-" + fbID + "/access_key",
            .secret_ref = "cloud/balde-" + fbID + "/secret_key"};
  }
  void storeS3Keys() const {
    auto prev = secrets::CurrentBackend();
    secrets::UseBackend(secrets::NewSecretServiceBackend());
    (void)secrets::Set(s3Profile().access_key_ref, Env("TARNWELL_TEST_S3_ACCESS_KEY"));
    (void)secrets::Set(s3Profile().secret_ref, Env("TARNWELL_TEST_S3_SECRET_KEY"));
    secrets::UseBackend(prev);
  }
  // Where the S3 test server keeps an object's bytes.
  std::string s3File(const std::string& key) const {
    return fs::path(Env("TARNWELL_TEST_S3_REQUEST_LOG")).parent_path().string() + "/data/" +
           Env("TARNWELL_TEST_S3_BUCKET") + "/" + key + "._S3rver_object";
  }
  // The new machine: nothing but the destination in its configuration.
  process::Output there(std::vector<std::string> args, const std::string& input = "") const {
    process::Output out;
    auto r = process::Run(Context::Background().WithTimeout(2min),
                          {.path = TARNWELL_BIN, .args = std::move(args),
                           .env = {{"APPDATA", other.str()}, {"XDG_CACHE_HOME", other.str() + "/cache"}},
                           .input = input},
                          &out);
    return r ? *r : out;
  }
};

TEST_F(Elsewhere, ADestinationAloneListsRestoresAndTestsItsCopies) {
  struct Case {
    const char* name;
    bool s3;
    bool zip;
  } cases[] = {{"folder, gzip", false, false}, {"S3, ZIP", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.s3 && Env("TARNWELL_TEST_S3_ENDPOINT").empty()) continue;
    auto doc = document(false);
    if (c.s3) {
      doc->cloud_profiles = {s3Profile()};
      doc->backup_jobs[0].cloud_profile_id = "balde";
      storeS3Keys();
    }
    doc->backup_jobs[0].compress = true;
    doc->backup_jobs[0].post_verify = true;
    const std::string zipPassword = "senha do zip " + fbID;
    if (c.zip) {
      doc->backup_jobs[0].archive_password_ref = "job/daily-" + fbID + "/archive_password";
      auto prev = secrets::CurrentBackend();
      secrets::UseBackend(secrets::NewSecretServiceBackend());
      ASSERT_TRUE(secrets::Set(doc->backup_jobs[0].archive_password_ref, zipPassword));
      secrets::UseBackend(prev);
    }
    writeConfig(*doc);
    storeFirebirdPassword();
    std::vector<std::string> runs;
    for (int i = 0; i < 2; i++) {
      if (i) std::this_thread::sleep_for(1100ms);  // keys have one-second stamps
      auto r = program({"run", "daily"});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      runs.push_back(r.out.substr(r.out.rfind("run ") + 4, 36));
    }
    // A copy made before manifests: a copy still, known by its name.
    if (!c.s3) {
      fs::create_directories(dest + "/fb");
      std::ofstream(dest + "/fb/Antigo_20200101_000000.fbk.gz") << "bytes de uma cópia antiga";
    }

    fs::remove_all(other.path());
    fs::create_directories(other.path() / "Tarnwell");
    {
      auto fresh = config::DefaultFile();
      fresh->cloud_profiles = {doc->cloud_profiles[0]};
      testenv::ScopedEnv at("APPDATA", other.str());
      ASSERT_TRUE(config::Save(*fresh));
    }
    const std::string id = doc->cloud_profiles[0].id;
    auto listed = there({"copies", id});
    ASSERT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = listed.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(listed.out.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), c.s3 ? 3u : 4u) << listed.out;
    EXPECT_TRUE(lines[0].starts_with("início")) << listed.out;
    // Newest first, each from its manifest: this machine, the job, the restore test, and in agreement.
    for (size_t i = 1; i <= 2; i++) {
      for (const std::string want : {platform::HostName(), std::string("daily"), std::string("restaurado"),
                                     std::string("confere")}) {
        EXPECT_NE(lines[i].find(want), std::string::npos) << want << " in " << lines[i];
      }
    }
    auto json = nlohmann::json::parse(there({"copies", id, "--json"}).out);
    ASSERT_EQ(json.size(), c.s3 ? 2u : 3u) << json.dump(2);
    EXPECT_EQ(json[0]["manifest"]["run_id"], runs[1]);
    EXPECT_EQ(json[1]["manifest"]["run_id"], runs[0]);
    if (!c.s3) {
      EXPECT_EQ(json[2]["state"], "sem manifesto");
      EXPECT_TRUE(json[2]["manifest"].is_null());
    }
    const std::string newest = json[0]["key"];

    auto checked = there({"copies", id, "--check", "--job", "daily"});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("SHA-256 confere"), std::string::npos) << checked.out;
    EXPECT_EQ(there({"copies", id, "--host", "outra-maquina"}).out, "nenhuma cópia neste destino com esses filtros\n");

    // Restored and tested there from the destination alone, the ZIP's password typed on standard input.
    const std::string target = other.str() + "/devolvido.fdb";
    std::vector<std::string> restoreArgs{"restore", "--from", id, newest, "--to", target};
    std::vector<std::string> deepArgs{"verify", "--from", id, newest, "--deep"};
    if (c.zip) {
      restoreArgs.push_back("--archive-password-stdin");
      deepArgs.push_back("--archive-password-stdin");
      auto refused = there({"restore", "--from", id, newest, "--to", target});
      EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
      EXPECT_FALSE(fs::exists(target));
    }
    auto restored = there(restoreArgs, c.zip ? zipPassword + "\n" : "");
    EXPECT_EQ(restored.exitCode, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find(" success " + target), std::string::npos) << restored.out;
    EXPECT_TRUE(fs::exists(target));
    auto tested = there(deepArgs, c.zip ? zipPassword + "\n" : "");
    EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("Cópia testada: restaurada e conferida"), std::string::npos) << tested.out;

    // The newest copy changed where it is kept, same size: the listing trusts the size, the check does not.
    const std::string file = c.s3 ? s3File(newest) : dest + "/" + newest;
    ASSERT_TRUE(fs::exists(file)) << file;
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(0, std::ios::end);
      auto mid = f.tellg() / 2;
      char b = 0;
      f.seekg(mid);
      f.read(&b, 1);
      f.seekp(mid);
      b = char(b ^ 0x5a);
      f.write(&b, 1);
    }
    auto bad = there({"copies", id, "--check"});
    EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("SHA-256 difere"), std::string::npos) << bad.out;
    // And a restore of it is refused before gbak sees it: nothing at the target.
    const std::string never = other.str() + "/nunca.fdb";
    auto refused = there({"restore", "--from", id, newest, "--to", never, "--archive-password-stdin"}, zipPassword + "\n");
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("cópia guardada com defeito: SHA-256"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("Restaurando com gbak"), std::string::npos) << refused.out;  // gbak never started
    EXPECT_FALSE(fs::exists(never));

    EXPECT_EQ(there({"copies", "nenhum"}).exitCode, 2);
    fs::remove_all(dest);
    fs::create_directories(dest);
  }
}

// Two machines writing to one destination, each under the name it was given: the destination tells them
// apart, and a listing for one shows only its copies.
TEST_F(Elsewhere, TwoMachinesOneDestinationToldApartByTheirNames) {
  storeFirebirdPassword();
  testenv::TempDir second;
  for (const auto& [where, name] : std::vector<std::pair<std::string, std::string>>{{dir.str(), "matriz"}, {second.str(), "filial"}}) {
    auto doc = document(false);
    doc->app.host_name = name;
    doc->backup_jobs[0].path_template = "{prefix}/{hostname}/{job_name}_{timestamp}.fbk";
    {
      testenv::ScopedEnv at("APPDATA", where);
      ASSERT_TRUE(config::Save(*doc));
    }
    auto r = program({"run", "daily"}, {{"APPDATA", where}, {"XDG_CACHE_HOME", where + "/cache"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" fb/" + name + "/Diario_"), std::string::npos) << r.out;
  }
  fs::create_directories(other.path() / "Tarnwell");
  {
    auto fresh = config::DefaultFile();
    fresh->cloud_profiles = {document()->cloud_profiles[0]};
    testenv::ScopedEnv at("APPDATA", other.str());
    ASSERT_TRUE(config::Save(*fresh));
  }
  auto all = nlohmann::json::parse(there({"copies", "pasta", "--json"}).out);
  ASSERT_EQ(all.size(), 2u) << all.dump(2);
  std::set<std::string> hosts;
  for (const auto& c : all) hosts.insert(c["manifest"]["host"].get<std::string>());
  EXPECT_EQ(hosts, (std::set<std::string>{"matriz", "filial"}));
  auto one = nlohmann::json::parse(there({"copies", "pasta", "--host", "filial", "--json"}).out);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["manifest"]["host"], "filial");
  EXPECT_TRUE(one[0]["key"].get<std::string>().starts_with("fb/filial/"));
}

}  // namespace
