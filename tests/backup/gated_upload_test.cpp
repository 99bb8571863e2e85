/*
 * Exercises GatedUpload against a local folder: the upload fills a ".partial" copy on its own,
 * then holds until the test allows, refuses, cancels or drops it. The fixture stages the source
 * and looks at the destination from outside, so each test judges by the files found there and by
 * the outcome Wait returns. Tests that read an outcome decide first and call Wait afterwards.
 */
#include "backup/gated_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "storage/local.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::backup;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class GatedUploadTest : public ::testing::Test {
 protected:
  // Members are built in this order: src and dest read dir, and folder reads dest. Destruction
  // runs backwards, so the temporary folder goes last.
  testenv::TempDir dir;
  std::string src = dir.str() + "/staged.fbk.gz";
  std::string dest = dir.str() + "/dest";
  storage::LocalDestination folder{dest};
  std::string data;

  void SetUp() override {
    std::mt19937 rng(5);
    // 4,194,304 bytes from a fixed seed, the same on every run. The progress list expected below
    // depends on this size.
    data.resize(4 << 20);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(src, std::ios::binary) << data;
  }

  std::vector<std::string> held() const {
    std::vector<std::string> out;
    // A missing folder counts as empty, so tests need not tell the two apart.
    if (!fs::exists(dest)) return out;
    for (auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dest).string());
    }
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits until every byte sits in the ".partial", the copy not yet in place: the upload is at its gate.
  bool atTheGate() const {
    std::string partial = dest + "/job/x.fbk.gz.partial";
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::error_code ec;
      // With ec given, a ".partial" not yet created is an error value and another round, not an
      // exception.
      if (fs::file_size(partial, ec) == data.size() && !ec) {
        std::this_thread::sleep_for(50ms);  // the flush and read-back come before the gate
        return !fs::exists(dest + "/job/x.fbk.gz");
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string stored() const {
    std::ifstream in(dest + "/job/x.fbk.gz", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(GatedUploadTest, TheCopyAppearsOnlyOnceAllowed) {
  std::vector<int> progress;
  GatedUpload up(Context::Background(), folder, "job/x.fbk.gz", src, int64_t(data.size()),
                 [&](int p) { progress.push_back(p); });
  ASSERT_TRUE(atTheGate());
  EXPECT_EQ(held(), std::vector<std::string>{"job/x.fbk.gz.partial"});
  // The upload already stands at its gate, so this sleep sets the lower bound for out.waited
  // below.
  std::this_thread::sleep_for(100ms);
  up.Allow();
  auto out = up.Wait();
  ASSERT_TRUE(out.checksum) << out.checksum.error().Text();
  EXPECT_EQ(out.checksum->size(), 16u);
  EXPECT_EQ(held(), std::vector<std::string>{"job/x.fbk.gz"});
  // A plain comparison keeps a failure from printing 4 MiB.
  EXPECT_TRUE(stored() == data);
  // By the bytes written (four copy buffers), and 100 only once the copy took its name.
  EXPECT_EQ(progress, (std::vector<int>{0, 25, 50, 75, 99, 100}));
  EXPECT_GE(out.waited, 100ms);
  EXPECT_GE(out.elapsed, out.waited);
}

TEST_F(GatedUploadTest, AllowedBeforeTheLastByteTheCopyAppearsAtTheEnd) {
  GatedUpload up(Context::Background(), folder, "job/x.fbk.gz", src, int64_t(data.size()), nullptr);
  up.Allow();
  auto out = up.Wait();
  ASSERT_TRUE(out.checksum) << out.checksum.error().Text();
  EXPECT_TRUE(stored() == data);
}

// Refused, abandoned or cancelled, nothing is left at the destination, not even the ".partial".
TEST_F(GatedUploadTest, RefusedCancelledOrAbandonedNothingStays) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(GatedUpload&, const Context&)> end;
    std::string error;  // empty: no outcome to read
  } cases[] = {
      {"refused",
       [](GatedUpload& up, const Context&) {
         up.Refuse(Error("teste de restauração falhou"));
         return up.Wait().checksum;
       },
       "teste de restauração falhou"},
      {"cancelled",
       [](GatedUpload& up, const Context& ctx) {
         ctx.Cancel();
         return up.Wait().checksum;
       },
       std::string(kCanceledText)},
      {"abandoned", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so leftovers of one cannot be blamed on the next.
    fs::remove_all(dest);
    Context ctx = Context::Background().WithCancel();
    {
      // The inner block ends the upload's life before held() looks; for "abandoned", whose end is
      // empty, the destructor alone has to clean up.
      GatedUpload up(ctx, folder, "job/x.fbk.gz", src, int64_t(data.size()), nullptr);
      ASSERT_TRUE(atTheGate());
      if (c.end) {
        auto sum = c.end(up, ctx);
        ASSERT_FALSE(sum);
        EXPECT_EQ(sum.error().Text(), c.error);
      }
    }
    EXPECT_EQ(held(), std::vector<std::string>{});
  }
}

TEST_F(GatedUploadTest, AFileThatCannotBeOpenedFailsAsTheUpload) {
  GatedUpload up(Context::Background(), folder, "job/x.fbk.gz", dir.str() + "/missing", 1, nullptr);
  up.Allow();
  auto out = up.Wait();
  ASSERT_FALSE(out.checksum);
  // Only the start is compared, as the system's reason follows the path.
  EXPECT_TRUE(out.checksum.error().Text().starts_with("open " + dir.str() + "/missing"))
      << out.checksum.error().Text();
  EXPECT_EQ(held(), std::vector<std::string>{});
}

}  // namespace
