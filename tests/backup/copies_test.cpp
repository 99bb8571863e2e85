// One backup kept in several places: the job's main destination and its copy_to, each checked and
// described there; a run where some have the copy and others not is partial, the failed ones are tried
// again from the same archive, and what was saved stays. Real gbak and Firebird make the archive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>

#include "backup/engine.h"
#include "base/clock.h"
#include "config/rules.h"
#include "storage/manifest.h"
#include "support/backup_fixture.h"

namespace tarnwell::backup {
namespace {

namespace fs = std::filesystem;
using history::RunStatus;

// A destination whose first `failures` uploads fail, as a server that is down and then back.
class Flaky final : public storage::Destination {
 public:
  Flaky(testing::MemoryDestination inner, std::shared_ptr<std::atomic<int>> failures,
        std::shared_ptr<std::atomic<int>> uploads)
      : inner_(std::move(inner)), failures_(std::move(failures)), uploads_(std::move(uploads)) {}
  Status Delete(const Context& c, const std::string& k) override { return inner_.Delete(c, k); }
  Result<storage::HeadInfo> Head(const Context& c, const std::string& k) override { return inner_.Head(c, k); }
  Result<std::vector<storage::ObjectInfo>> ListByPrefix(const Context& c, const std::string& p) override {
    return inner_.ListByPrefix(c, p);
  }
  Status Test(const Context& c) override { return inner_.Test(c); }
  std::string StoredKey(std::string_view k) const override { return inner_.StoredKey(k); }
  Result<int64_t> Download(const Context& c, const std::string& k, storage::Sink& s,
                           const storage::ProgressFunc& p) override {
    return inner_.Download(c, k, s, p);
  }
  Result<std::string> Upload(const Context& c, const std::string& k, storage::Body& b, int64_t n,
                             const storage::ProgressFunc& p, const storage::CommitGate& g) override {
    if (!storage::IsManifestKey(k)) {
      ++*uploads_;
      if (failures_->load() > 0) {
        --*failures_;
        return Fail(Error("conexão recusada pelo servidor"));
      }
    }
    return inner_.Upload(c, k, b, n, p, g);
  }

 private:
  testing::MemoryDestination inner_;
  std::shared_ptr<std::atomic<int>> failures_, uploads_;
};

// Any destination, with a hook run before each copy's upload (not its manifest's).
class Hooked final : public storage::Destination {
 public:
  Hooked(std::unique_ptr<storage::Destination> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  Status Delete(const Context& c, const std::string& k) override { return inner_->Delete(c, k); }
  Result<storage::HeadInfo> Head(const Context& c, const std::string& k) override { return inner_->Head(c, k); }
  Result<std::vector<storage::ObjectInfo>> ListByPrefix(const Context& c, const std::string& p) override {
    return inner_->ListByPrefix(c, p);
  }
  Status Test(const Context& c) override { return inner_->Test(c); }
  std::string StoredKey(std::string_view k) const override { return inner_->StoredKey(k); }
  Result<int64_t> Download(const Context& c, const std::string& k, storage::Sink& s,
                           const storage::ProgressFunc& p) override {
    return inner_->Download(c, k, s, p);
  }
  Result<std::string> Upload(const Context& c, const std::string& k, storage::Body& b, int64_t n,
                             const storage::ProgressFunc& p, const storage::CommitGate& g) override {
    if (!storage::IsManifestKey(k)) hook_();
    return inner_->Upload(c, k, b, n, p, g);
  }

 private:
  std::unique_ptr<storage::Destination> inner_;
  std::function<void()> hook_;
};

class CopiesTest : public testenv::BackupStoreFixture {
 protected:
  std::string nasDir = dir.str() + "/nas";
  testing::MemoryDestination bucket;  // "nuvem": what the flaky destination holds
  std::shared_ptr<std::atomic<int>> bucketFailures = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> bucketUploads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());

  // The main folder "pasta", a second folder "nas" and the flaky "nuvem".
  config::FilePtr threePlaces(std::vector<std::string> copyTo, const std::string& main = "pasta") {
    auto cfg = document();
    fs::create_directories(nasDir);
    cfg->cloud_profiles.push_back({.id = "nas", .name = "NAS", .provider = "local", .prefix = "fb", .base_path = nasDir});
    cfg->cloud_profiles.push_back({.id = "nuvem", .name = "Nuvem", .provider = "s3", .bucket = "b", .prefix = "fb"});
    auto& job = cfg->backup_jobs[0];
    job.cloud_profile_id = main;
    job.copy_to = std::move(copyTo);
    job.compress = true;
    return cfg;
  }

  RunOutcome runIt(config::FilePtr cfg) {
    Engine e;
    e.Config = std::move(cfg);
    e.Store = store;
    e.Time = clock;
    e.OpenDestination = [this](const Context& ctx, const config::CloudProfile& p) -> Result<std::unique_ptr<storage::Destination>> {
      if (p.id == "nuvem") return std::unique_ptr<storage::Destination>(std::make_unique<Flaky>(bucket, bucketFailures, bucketUploads));
      return storage::NewFromProfile(ctx, &p, clock);
    };
    return e.RunJob(Context::Background(), "daily");
  }

  // The copies in a folder (manifests apart) and the manifests.
  static std::pair<std::vector<fs::path>, std::vector<fs::path>> filesIn(const std::string& root) {
    std::vector<fs::path> copies, manifests;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      (e.path().string().ends_with(".tarnwell.json") ? manifests : copies).push_back(e.path());
    }
    return {copies, manifests};
  }
};

TEST_F(CopiesTest, OneRunSavesTheSameArchiveEverywhereEachWithItsManifest) {
  auto out = runIt(threePlaces({"nas", "nuvem"}));
  ASSERT_TRUE(out.err) << out.err.error().Text();
  EXPECT_EQ(out.record->status, RunStatus::Success);
  auto [mainCopies, mainManifests] = filesIn(dest);
  auto [nasCopies, nasManifests] = filesIn(nasDir);
  ASSERT_EQ(mainCopies.size(), 1u);
  ASSERT_EQ(nasCopies.size(), 1u);
  EXPECT_EQ(mainManifests.size(), 1u);
  EXPECT_EQ(nasManifests.size(), 1u);
  // The same bytes in each place, under the same name.
  std::string bytes = *platform::ReadFile(mainCopies[0].string());
  EXPECT_EQ(*platform::ReadFile(nasCopies[0].string()), bytes);
  EXPECT_EQ(mainCopies[0].filename(), nasCopies[0].filename());
  auto objects = bucket.Objects();
  ASSERT_EQ(objects.size(), 2u);  // the copy and its manifest
  EXPECT_EQ(objects.begin()->second, bytes);
  // Each manifest names its own copy and the archive's digest.
  auto manifest = storage::ParseManifest(*platform::ReadFile(nasManifests[0].string()));
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->sha256, out.record->sha256);
  EXPECT_EQ(manifest->stored_size, int64_t(bytes.size()));
  EXPECT_NE(out.record->log.find("também em NAS"), std::string::npos) << out.record->log;
  EXPECT_NE(out.record->log.find("também em Nuvem"), std::string::npos);
}

// The main destination and a further one are written at the same time: each upload waits (up to 20 s) for
// the other to begin, and says whether it did.
TEST_F(CopiesTest, TheMainAndAFurtherDestinationAreWrittenAtTheSameTime) {
  auto cfg = threePlaces({"nas"});
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  Engine e;
  e.Config = cfg;
  e.Store = store;
  e.Time = clock;
  e.OpenDestination = [&](const Context& ctx, const config::CloudProfile& p) -> Result<std::unique_ptr<storage::Destination>> {
    auto inner = storage::NewFromProfile(ctx, &p, clock);
    if (!inner) return Fail(inner.error());
    return std::unique_ptr<storage::Destination>(std::make_unique<Hooked>(std::move(*inner), [&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; })) ++met;
    }));
  };
  auto out = e.RunJob(Context::Background(), "daily");
  ASSERT_TRUE(out.err) << out.err.error().Text();
  EXPECT_EQ(met.load(), 2) << "one upload ended before the other began";
  EXPECT_EQ(filesIn(dest).first.size(), 1u);
  EXPECT_EQ(filesIn(nasDir).first.size(), 1u);
}

TEST_F(CopiesTest, AFailedDestinationMakesThePartialRunAndOnlyItIsTriedAgain) {
  auto cfg = threePlaces({"nas", "nuvem"});
  cfg->backup_jobs[0].retry_count = 3;
  cfg->backup_jobs[0].retry_interval_sec = 60;
  struct Case {
    int failures;
    RunStatus want;
    int uploads;  // to the flaky one
  };
  // Down once: saved on the second try. Down for good: partial after the job's three tries.
  for (Case c : {Case{1, RunStatus::Success, 2}, Case{100, RunStatus::Partial, 3}}) {
    SCOPED_TRACE(c.failures);
    fs::remove_all(dest);
    fs::remove_all(nasDir);
    fs::create_directories(dest);
    fs::create_directories(nasDir);
    *bucketFailures = c.failures;
    *bucketUploads = 0;
    auto sleepsBefore = clock->Sleeps().size();
    auto out = runIt(cfg);
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->status, c.want) << out.record->error;
    EXPECT_EQ(bucketUploads->load(), c.uploads);
    // The retries waited as the job says, growing, and sent nothing again to the places that had it.
    auto sleeps = clock->Sleeps();
    ASSERT_EQ(sleeps.size() - sleepsBefore, size_t(c.uploads - 1));
    EXPECT_EQ(sleeps[sleepsBefore], std::chrono::seconds(60));
    if (c.uploads == 3) {
      EXPECT_EQ(sleeps[sleepsBefore + 1], std::chrono::seconds(120));
    }
    EXPECT_EQ(filesIn(dest).first.size(), 1u);
    EXPECT_EQ(filesIn(nasDir).first.size(), 1u);
    if (c.want == RunStatus::Partial) {
      EXPECT_FALSE(out.err);
      EXPECT_TRUE(out.err.error().Find<kind::Partial>()) << "the scheduler would run it all again";
      EXPECT_EQ(out.record->error, "cópia não guardada em Nuvem: conexão recusada pelo servidor");
      EXPECT_EQ(out.record->hint, "Guardada em Pasta, NAS; não em Nuvem (conexão recusada pelo servidor)");
      // The copy saved at the main destination is the run's: History restores it.
      EXPECT_FALSE(out.record->remote_key.empty());
      EXPECT_TRUE(history::HasCopy(*out.record));
    } else {
      EXPECT_TRUE(out.err) << out.err.error().Text();
    }
  }
}

TEST_F(CopiesTest, WhenTheMainDestinationFailsTheOthersStillGetTheCopy) {
  auto cfg = threePlaces({"nas"}, "nuvem");
  *bucketFailures = 100;
  auto out = runIt(cfg);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, RunStatus::Partial);
  EXPECT_EQ(filesIn(nasDir).first.size(), 1u);
  // Nothing of this run is at the main destination: History offers no restore of it.
  EXPECT_TRUE(out.record->remote_key.empty());
  EXPECT_FALSE(history::HasCopy(*out.record));
  EXPECT_NE(out.record->error.find("Nuvem: "), std::string::npos) << out.record->error;

  // Every destination down: a failed run, as with one destination.
  fs::remove_all(nasDir);
  cfg->cloud_profiles[1].base_path = "/proc/nowhere";
  *bucketFailures = 100;
  out = runIt(cfg);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, RunStatus::FailedUpload);
  EXPECT_TRUE(out.record->error.starts_with("nenhum destino guardou a cópia: ")) << out.record->error;
}

TEST_F(CopiesTest, TheJobsDestinationsAreCheckedWhereTheyAreSaved) {
  auto cfg = threePlaces({"nas", "nas", "pasta", "sumiu"});
  auto problems = config::CopyToProblems(*cfg, cfg->backup_jobs[0]);
  std::vector<std::string> messages;
  for (const auto& p : problems) messages.push_back(p.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"o destino \"nas\" aparece duas vezes",
                                                 "o destino \"pasta\" já é o principal deste backup",
                                                 "destino \"sumiu\" não encontrado"}));
  // A run never starts on such a job: nothing is recorded.
  for (auto copyTo : {std::vector<std::string>{"nas", "nas"}, {"pasta"}, {"sumiu"}}) {
    cfg->backup_jobs[0].copy_to = copyTo;
    auto out = runIt(cfg);
    EXPECT_FALSE(out.record) << copyTo[0];
  }
}

}  // namespace
}  // namespace tarnwell::backup
