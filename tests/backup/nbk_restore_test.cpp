#include "backup/nbk_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/nbk_chain.h"
#include "support/testenv.h"

using namespace tarnwell;
using testenv::Env;
namespace fs = std::filesystem;

namespace {

class NbkRestoreTest : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  testenv::ScopedEnv cache{"XDG_CACHE_HOME", dir.str() + "/cache"};
  testenv::NbkChain chain;
  std::vector<testenv::ChainPoint> points;

  void SetUp() override {
    TARNWELL_REQUIRE_ENV("TARNWELL_TEST_FB_DATABASE");
    fs::create_directories(dir.str() + "/levels");
    points = chain.Make(dir.str() + "/levels");
    ASSERT_EQ(points.size(), 3u);
  }
  std::vector<std::string> files(std::initializer_list<int> levels) const {
    std::vector<std::string> out;
    for (int l : levels) out.push_back(points[size_t(l)].file);
    return out;
  }
  // Anything under dir besides what the test put there: a partial database, the folder nbackup wrote in.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (name != "levels" && name != "cache" && name != "keep.fdb") out.push_back(name);
    }
    return out;
  }
};

// Each point of the chain comes back with the rows it had: private, read-write, validated and counted.
TEST_F(NbkRestoreTest, EachPointOfTheChainWithItsRows) {
  for (size_t upTo = 0; upTo < points.size(); ++upTo) {
    SCOPED_TRACE("up to level " + std::to_string(upTo));
    std::vector<std::string> chainFiles;
    for (size_t l = 0; l <= upTo; ++l) chainFiles.push_back(points[l].file);
    const std::string target = dir.str() + "/nivel" + std::to_string(upTo) + ".fdb";
    std::vector<std::string> lines;
    auto st = backup::RestoreChain(Context::Background(), chainFiles, target,
                                   [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(st) << st.error().Text();
    struct stat sb {};
    ASSERT_EQ(::stat(target.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(testenv::NbkChain::Items(target), points[upTo].items);

    auto counts = backup::CheckRestored(Context::Background(), target, nullptr);
    ASSERT_TRUE(counts) << counts.error().Text();
    EXPECT_EQ(*counts, points[upTo].counts);
    // Usable for work, not left in a backup state: a row written and read back.
    ASSERT_TRUE(testenv::NbkChain::isql(target, "INSERT INTO ITEMS VALUES (99, 'novo'); COMMIT;"));
    EXPECT_TRUE(testenv::NbkChain::Items(target).ends_with(",99:novo"));
    fs::remove(target);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A chain nbackup cannot make whole is refused naming the copy at fault, and nothing stays under the
// target's name or beside it.
TEST_F(NbkRestoreTest, ABrokenChainIsRefusedNamingTheCopy) {
  const std::string levels = dir.str() + "/levels";
  // Another chain of the same database: a level 0 made after, and its level 1.
  ASSERT_TRUE(chain.Backup(0, levels + "/other.n0.nbk"));
  ASSERT_TRUE(chain.Backup(1, levels + "/other.n1.nbk"));
  {
    std::ifstream in(points[1].file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(levels + "/cut.n1.nbk", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  std::ofstream(levels + "/not.n0.nbk") << "isto não é um nbackup\n";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string said, names;
  } cases[] = {
      {"level 1 missing", files({0, 2}), "falta o elo de nível 1", points[2].file},
      {"out of order", files({0, 2, 1}), "falta o elo de nível 1", points[2].file},
      {"level 1 of another chain",
       {points[0].file, levels + "/other.n1.nbk"},
       "não continua a cadeia",
       levels + "/other.n1.nbk"},
      {"level 2 over another chain's level 1",
       {levels + "/other.n0.nbk", levels + "/other.n1.nbk", points[2].file},
       "não continua a cadeia",
       points[2].file},
      {"a cut copy",
       {points[0].file, levels + "/cut.n1.nbk"},
       "incompleta ou danificada",
       levels + "/cut.n1.nbk"},
      {"not an nbackup file", {levels + "/not.n0.nbk"}, "não é um nível 0", levels + "/not.n0.nbk"},
      {"a file that is not there",
       {points[0].file, levels + "/sumiu.n1.nbk"},
       "não foi encontrada",
       levels + "/sumiu.n1.nbk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.str() + "/quebrado.fdb";
    auto st = backup::RestoreChain(Context::Background(), c.files, target, nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.said), std::string::npos) << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.names), std::string::npos) << st.error().Text();
    // The copy at fault by its place in the chain, for a caller that knows it by another name.
    const auto* fault = st.error().Find<backup::ChainFault>();
    ASSERT_NE(fault, nullptr) << st.error().Text();
    ASSERT_LT(fault->link, c.files.size());
    EXPECT_EQ(c.files[fault->link], c.names);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  // An existing target is never touched.
  std::ofstream(dir.str() + "/keep.fdb") << "meu banco";
  auto st = backup::RestoreChain(Context::Background(), files({0}), dir.str() + "/keep.fdb", nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("já existe"), std::string::npos) << st.error().Text();
  std::ifstream kept(dir.str() + "/keep.fdb");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "meu banco");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A restored database with damaged pages fails the check with what gfix found.
TEST_F(NbkRestoreTest, TheCheckFindsADamagedDatabase) {
  const std::string target = dir.str() + "/danificado.fdb";
  ASSERT_TRUE(backup::RestoreChain(Context::Background(), files({0, 1, 2}), target, nullptr));
  const auto size = fs::file_size(target);
  {
    std::fstream f(target, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(size / 4));
    f << std::string(size / 2, 'N');
  }
  std::vector<std::string> lines;
  auto counts = backup::CheckRestored(Context::Background(), target,
                                      [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(counts);
  EXPECT_NE(counts.error().Text().find("não passou na validação (gfix -v -full)"), std::string::npos)
      << counts.error().Text();
  EXPECT_FALSE(lines.empty()) << "gfix's own words go to the log";
}

}  // namespace
