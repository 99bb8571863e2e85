// The service in this process behind its bridge, needing no test service: the update channel is a
// loopback server of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "cloudhelp/cloudhelp.h"
#include "config/config.h"
#include "app/service.h"
#include "history/sqlite_store.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "gui/methods.h"
#include "support/testenv.h"
#include "support/recording_server.h"
#include "update/update.h"

using namespace tarnwell;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// SHA-256 of "abc", the installer's bytes here: a valid hash, so only the platform can refuse it.
const std::string kSetupBody = "abc";
const std::string kSetupSHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class LocalService : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  testenv::ScopedEnv appdata{"APPDATA", dir.str()};
  testenv::ScopedEnv tmpdir{"TMPDIR", dir.str()};
  testenv::RecordingServer channel;
  std::unique_ptr<app::Service> svc;
  std::unique_ptr<gui::Bridge> bridge;
  bool exited = false;

  void SetUp() override {
    json manifest = {{"version", "9.9.0"},
                     {"channel", "stable"},
                     {"notes", "Notas"},
                     {"windows",
                      {{"setup_url", channel.URL() + "/Tarnwell-Setup.exe"},
                       {"sha256", kSetupSHA256},
                       {"size", kSetupBody.size()}}}};
    channel.Answer("GET /latest.json", 200, manifest.dump());
    channel.Answer("GET /Tarnwell-Setup.exe", 200, kSetupBody, "application/octet-stream");
    auto f = config::DefaultFile();
    f->app.update_base_url = channel.URL();
    f->app.auto_install_updates = true;
    ASSERT_TRUE(config::Save(*f));
    auto opened = app::Service::Open(SystemClock());
    ASSERT_TRUE(opened) << opened.error().Text();
    svc = std::move(*opened);
    svc->exitAfterUpdate = [this] { exited = true; };
    auto b = gui::Bridge::Start(gui::Methods(*svc), {.workers = 4});
    ASSERT_TRUE(b) << b.error().Text();
    bridge = std::move(*b);
  }
  void TearDown() override {
    bridge.reset();
    if (svc) {
      EXPECT_TRUE(svc->Shutdown());
    }
  }

  // A call as the page makes it: (status, body text).
  std::pair<int, std::string> call(const std::string& method, json args = json::array()) {
    httplib::Client c("127.0.0.1", bridge->Port());
    c.set_read_timeout(60, 0);
    json body = {{"method", std::string(gui::kServiceName) + "." + method}, {"args", args}};
    auto r = c.Post("/call", {{"X-Tarnwell-Token", bridge->Token()}}, body.dump(), "application/json");
    if (!r) return {0, "transport error"};
    return {r->status, r->body};
  }

  std::vector<std::string> pathsAsked() const {
    std::vector<std::string> out;
    for (const auto& r : channel.Requests()) out.push_back(r.path);
    return out;
  }
};

}  // namespace

// The installer cannot run on this system: both ways to install refuse before it is downloaded.
TEST_F(LocalService, InstallIsRefusedBeforeTheInstallerIsDownloaded) {
  struct Case {
    std::string name;
    std::vector<std::string> calls;
    std::vector<std::string> asked;  // paths the channel sees
  } cases[] = {
      {"Atualizar agora", {"ApplyUpdate"}, {}},
      // What the window does in the background when automatic installation is on.
      {"automatic", {"MaybeBackgroundUpdateCheck", "ApplyUpdate"}, {"/latest.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel.Clear();
    fs::remove(dir.path() / "Tarnwell" / update::kStateFile);
    std::pair<int, std::string> last;
    for (const auto& m : c.calls) last = call(m);
    EXPECT_EQ(last.first, 500);
    EXPECT_EQ(nlohmann::json::parse(last.second)["message"], update::kWindowsOnly);
    EXPECT_EQ(pathsAsked(), c.asked);
    EXPECT_FALSE(fs::exists(dir.path() / "tarnwell-updates"));
    EXPECT_FALSE(exited);
  }
}

// Records reach the page with their members in the order they are written, not sorted.
TEST_F(LocalService, AnswersKeepTheirMemberOrder) {
  const auto checkOrder = keysOf(ordered_json(update::CheckResult{}));
  // The background check answers only when a check is due, so it goes first.
  for (const std::string method : {"MaybeBackgroundUpdateCheck", "CheckForUpdates"}) {
    SCOPED_TRACE(method);
    auto [status, body] = call(method);
    ASSERT_EQ(status, 200) << body;
    auto j = ordered_json::parse(body);
    EXPECT_EQ(keysOf(j), checkOrder) << body;
    EXPECT_EQ(j["latest_version"], "9.9.0");
    EXPECT_EQ(j["update_available"], true);
  }

  auto [status, body] = call("GetAWSSetupLinks", {"backups", "sa-east-1", "fb"});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, ordered_json(cloudhelp::AWSSetup("backups", "sa-east-1", "fb")).dump());
  EXPECT_EQ(keysOf(ordered_json::parse(body)),
            (std::vector<std::string>{"create_user_url", "create_access_key_help", "create_policy_url",
                                      "s3_console_url", "s3_bucket_url", "docs_url", "iam_policy_json",
                                      "cloudformation_url", "steps"}));
}

// The job drawer's "Prévia": an unsaved job's rules judged against the copies now in its folder, the job's
// series alone, nothing deleted; a rule out of range or a destination that is not there is refused by field.
TEST_F(LocalService, RetentionPreviewOfAnUnsavedJob) {
  const fs::path dest = dir.path() / "dest";
  fs::create_directories(dest);
  ASSERT_TRUE(svc->SaveCloudProfile(
      {.profile =
           {.id = "pasta", .name = "Pasta", .provider = "local", .prefix = "fb", .base_path = dest.string()},
       .is_new = true}));
  auto put = [&](const std::string& key, const std::string& at) {
    fs::create_directories((dest / key).parent_path());
    std::ofstream(dest / key) << key;
    const auto t = fs::file_time_type::clock::from_sys(*ParseRFC3339(at));
    fs::last_write_time(dest / key, t);
  };
  put("fb/acme/Di_rio_20260310_120000.fbk", "2026-03-10T12:00:00Z");
  put("fb/acme/Di_rio_20260310_080000.fbk", "2026-03-10T08:00:00Z");
  put("fb/acme/Di_rio_20260309_120000.fbk", "2026-03-09T12:00:00Z");
  put("fb/acme/Di_rio_20260301_120000.fbk", "2026-03-01T12:00:00Z");
  // Another form of the same job and another job: not this job's series, never shown.
  put("fb/acme/Di_rio_20260101_120000.fbk.gz", "2026-01-01T12:00:00Z");
  put("fb/acme/Semanal_20260101_120000.fbk", "2026-01-01T12:00:00Z");

  json job = config::BackupJob{.id = "diario",
                               .name = "Diário",
                               .cloud_profile_id = "pasta",
                               .path_template = "{prefix}/{customer}/{job_name}_{timestamp}.fbk",
                               .customer = "acme",
                               .retention = {.daily = 2}};
  auto [status, body] = call("PreviewRetention", {{{"job", job}, {"zip", false}}});
  ASSERT_EQ(status, 200) << body;
  auto got = json::parse(body);
  EXPECT_EQ(got["timed"], true);
  EXPECT_EQ(got["folder"], "fb/acme/");
  EXPECT_EQ(got["rules"], "2 diários");
  std::vector<std::string> rows;
  for (const auto& c : got["copies"]) {
    rows.push_back(c["key"].get<std::string>() + " " + c["modified"].get<std::string>() + " " +
                   (c["keep"].get<bool>() ? c["kept_by"].dump() : "apagar"));
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{"fb/acme/Di_rio_20260310_120000.fbk 2026-03-10T12:00:00Z [\"daily\"]",
                                      "fb/acme/Di_rio_20260310_080000.fbk 2026-03-10T08:00:00Z apagar",
                                      "fb/acme/Di_rio_20260309_120000.fbk 2026-03-09T12:00:00Z [\"daily\"]",
                                      "fb/acme/Di_rio_20260301_120000.fbk 2026-03-01T12:00:00Z apagar"}));
  // Compressed, the same job's copies are the .fbk.gz ones.
  job["compress"] = true;
  auto [gzStatus, gzBody] = call("PreviewRetention", {{{"job", job}}});
  ASSERT_EQ(gzStatus, 200) << gzBody;
  ASSERT_EQ(json::parse(gzBody)["copies"].size(), 1u) << gzBody;
  EXPECT_EQ(json::parse(gzBody)["copies"][0]["key"], "fb/acme/Di_rio_20260101_120000.fbk.gz");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest)) files += e.is_regular_file();
  EXPECT_EQ(files, 6u);

  struct Refusal {
    const char* what;
    const char* at;  // the member the page sent wrong
    json value;
    std::string field;
  } refusals[] = {
      {"a rule below zero", "/retention/daily", -1, "retention.daily"},
      {"a rule past its top", "/retention/yearly", 101, "retention.yearly"},
      {"a destination not saved", "/cloud_profile_id", "nenhum", "cloud_profile_id"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    json wrong = job;
    wrong[json::json_pointer(r.at)] = r.value;
    auto [st, answer] = call("PreviewRetention", {{{"job", wrong}}});
    EXPECT_EQ(st, 400) << answer;
    EXPECT_EQ(json::parse(answer)["field"], r.field) << answer;
  }
}

// "Baixar" on a folder destination: the copy is fetched and proved in the slot, collected once by its
// ticket, and one never collected goes (file and folder) once its time is up; a copy changed at the
// destination is refused with nothing left here.
TEST(Downloads, ProvedCollectedOnceAndNeverLeftBehind) {
  testenv::TempDir dir;
  testenv::ScopedEnv appdata{"APPDATA", dir.str()};
  testenv::ScopedEnv cache{"XDG_CACHE_HOME", dir.str() + "/cache"};
  const std::string dest = dir.str() + "/dest";
  fs::create_directories(dest + "/loja");
  const std::string bytes(300000, 'k');
  ASSERT_TRUE(platform::WriteFileAtomic(dest + "/loja/copia.fbk.gz", bytes, 0644));
  auto f = config::DefaultFile();
  f->cloud_profiles = {{.id = "pasta", .name = "Pasta", .provider = "local", .base_path = dest}};
  f->backup_jobs = {{.id = "loja", .name = "Loja", .cloud_profile_id = "pasta"}};
  ASSERT_TRUE(config::Save(*f));
  {
    auto store = history::OpenSQLite(config::DefaultDir());
    ASSERT_TRUE(store) << store.error().Text();
    history::RunRecord r;
    r.id = "r1";
    r.job_id = "loja";
    r.status = history::RunStatus::Success;
    r.started_at = r.finished_at = SystemClock()->Now();
    r.remote_key = "loja/copia.fbk.gz";
    r.size = int64_t(bytes.size());
    r.sha256 = platform::HexOf(platform::Digest(platform::HashAlgo::Sha256, bytes));
    ASSERT_TRUE((*store)->InsertRun(Context::Background(), r));
    (void)(*store)->Close();
  }
  auto clock = std::make_shared<FakeClock>(SystemClock()->Now());
  auto opened = app::Service::Open(clock);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& svc = **opened;
  const fs::path work = dir.str() + "/cache/Tarnwell/download";
  auto leftovers = [&]() -> long {
    std::error_code ec;
    return fs::exists(work, ec) ? long(std::distance(fs::directory_iterator(work), fs::directory_iterator{})) : 0;
  };

  auto t = svc.PrepareDownload("r1");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->name, "copia.fbk.gz");
  EXPECT_EQ(t->size, int64_t(bytes.size()));
  EXPECT_EQ(svc.GetProgress().status, "success");
  EXPECT_FALSE(svc.GetProgress().active);
  auto got = svc.TakeDownload(t->ticket);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*platform::ReadFile(got->path), bytes);
  auto twice = svc.TakeDownload(t->ticket);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Find<kind::NotFound>());
  fs::remove_all(got->folder);

  // Not collected: kept while its time lasts, then removed by the next look.
  auto idle = svc.PrepareDownload("r1");
  ASSERT_TRUE(idle);
  EXPECT_EQ(leftovers(), 1);
  clock->Advance(app::Service::kDownloadKept - std::chrono::seconds(1));
  EXPECT_FALSE(svc.TakeDownload("outro"));
  EXPECT_EQ(leftovers(), 1);
  clock->Advance(std::chrono::seconds(2));
  EXPECT_FALSE(svc.TakeDownload("outro"));
  EXPECT_EQ(leftovers(), 0);
  EXPECT_FALSE(svc.TakeDownload(idle->ticket));

  // Changed at the destination: refused by its SHA-256, in the slot's message too, nothing kept.
  ASSERT_TRUE(platform::WriteFileAtomic(dest + "/loja/copia.fbk.gz", std::string(bytes.size(), 'x'), 0644));
  auto bad = svc.PrepareDownload("r1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("SHA-256"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(svc.GetProgress().status, "failed");
  EXPECT_EQ(leftovers(), 0);
  EXPECT_TRUE(svc.Shutdown());
}
