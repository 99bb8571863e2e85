// What a destination holds, listed from the destination alone: the manifests are read once and kept while
// the listing shows them unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/copies.h"
#include "storage/manifest.h"
#include "support/testenv.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;

// The sha256 is filler and the time is fixed, so two manifests differ only by what is passed in.
// Job ids of equal length give JSON of equal size, as "diario" and "mensal" do below.
std::string manifestFor(const std::string& job, const std::string& key, int64_t size) {
  storage::Manifest m;
  m.job_id = job;
  m.key = key;
  m.stored_size = size;
  m.sha256 = std::string(64, 'a');
  m.started_at = "2027-01-02T03:04:05Z";
  return storage::ManifestJSON(m);
}

// Rewrites a file and puts its old times back, to the nanosecond. The stat must come first, since
// truncating moves the modification time, and the temporary stream closes at the end of its
// statement, so no late flush can move it after utimensat.
void writeKeepingTime(const fs::path& p, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ListCopies, ReadsEachManifestOnceWhileTheListingShowsItUnchanged) {
  testenv::TempDir dir;
  auto cfg = config::DefaultFile();
  cfg->cloud_profiles = {{.id = "nas", .name = "NAS", .provider = "local", .base_path = dir.str()}};
  const std::string key = "acme/diario_20270102_030405.fbk.gz";
  fs::create_directories(dir.path() / "acme");
  std::ofstream(dir.path() / key, std::ios::binary) << "0123456789";
  const fs::path manifest = dir.path() / storage::ManifestKey(key);
  std::ofstream(manifest, std::ios::binary) << manifestFor("diario", key, 10);

  auto first = ListCopies(Context::Background(), {.dest = "nas", .config = cfg});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE((*first)[0].manifest) << (*first)[0].state;
  EXPECT_EQ((*first)[0].manifest->job_id, "diario");
  // The stored size of 10 fits the ten bytes written, and the state is a match although sha256 is
  // not their digest: listing does not hash the copy.
  EXPECT_EQ((*first)[0].state, "confere");

  // Changed behind its back with the same size and time: the listing still has the one it read.
  writeKeepingTime(manifest, manifestFor("mensal", key, 10));
  auto again = ListCopies(Context::Background(), {.dest = "nas", .config = cfg});
  ASSERT_TRUE(again);
  // The disk already says "mensal" here, so "diario" can only come from the manifest kept by the
  // first call.
  EXPECT_EQ((*again)[0].manifest->job_id, "diario");

  // A new time is a new manifest: read again.
  auto later = fs::last_write_time(manifest) + std::chrono::seconds(5);
  // Only the time moves; the text read next was already in place.
  fs::last_write_time(manifest, later);
  auto fresh = ListCopies(Context::Background(), {.dest = "nas", .config = cfg});
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)[0].manifest->job_id, "mensal");
}

// An id that no profile has is a NotFound error, while a known destination with an empty folder is
// a success with an empty list. Callers can tell the two apart.
TEST(ListCopies, ReadsTheDestinationFromTheConfigurationItIsGiven) {
  testenv::TempDir dir;
  auto cfg = config::DefaultFile();
  cfg->cloud_profiles = {{.id = "nas", .provider = "local", .base_path = dir.str()}};
  auto none = ListCopies(Context::Background(), {.dest = "outro", .config = cfg});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Find<kind::NotFound>());
  auto empty = ListCopies(Context::Background(), {.dest = "nas", .config = cfg});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tarnwell::app
