// A copy's manifest: read back as written, and a text that is not one (or one of a later version) refused
// rather than half read.
#include "storage/manifest.h"

#include <gtest/gtest.h>

namespace tarnwell::storage {
namespace {

Manifest sample() {
  Manifest m;
  m.program_version = "1.3.1";
  m.run_id = "r-1";
  m.job_id = "loja";
  m.job_name = "Loja Centro";
  m.customer = "Padaria Sol";
  m.host = "srv-erp";
  m.db_host = "10.0.0.5";
  m.db_port = 3050;
  m.db_path = "/dados/erp.fdb";
  m.started_at = "2027-01-04T05:00:00Z";
  m.finished_at = "2027-01-04T05:03:10Z";
  m.schedule = "0 2 * * *";
  m.gbak_major = 3;
  m.route = "network";
  m.fbk_size = 4096;
  m.stored_size = 1100;
  m.archive = "gzip";
  m.sha256 = std::string(64, 'a');
  m.tables = {{"CLIENTES", 12}, {"NOTAS", 0}};
  m.restore_test = "ok";
  m.key = "Padaria_Sol/loja_20270104_050000.fbk.gz";
  return m;
}

TEST(Manifest, ReadBackAsWritten) {
  const Manifest m = sample();
  auto back = ParseManifest(ManifestJSON(m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(ManifestJSON(*back), ManifestJSON(m));
  EXPECT_EQ(back->tables, m.tables);
  EXPECT_EQ(back->db_port, 3050);
  EXPECT_EQ(ManifestKey("a/b.fbk.zip"), "a/b.fbk.zip.tarnwell.json");
  EXPECT_TRUE(IsManifestKey(ManifestKey("a/b.fbk.zip")));
  EXPECT_FALSE(IsManifestKey("a/b.fbk.zip"));
}

// An incremental copy names the copy it builds on, and is written in a version that earlier programs
// refuse rather than take for a .fbk; a whole backup's stays version 1.
TEST(Manifest, AnIncrementalNamesWhatItBuildsOn) {
  Manifest m = sample();
  EXPECT_NE(ManifestJSON(m).find("\"version\": 1,"), std::string::npos);
  m.level = 1;
  m.nbk_guid = "{70F48439-A469-434A-3993-25B16669A293}";
  m.builds_on_guid = "{B5A38699-DB90-47FB-0AAD-1DAEEA6E8682}";
  m.builds_on = "Padaria_Sol/loja_20270103_010000.n0.nbk.gz";
  const std::string text = ManifestJSON(m);
  EXPECT_NE(text.find("\"version\": 2,"), std::string::npos) << text;
  auto back = ParseManifest(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->level, 1);
  EXPECT_EQ(back->builds_on, m.builds_on);
  EXPECT_EQ(back->builds_on_guid, m.builds_on_guid);
  EXPECT_EQ(ManifestJSON(*back), text);
  // A level above 0 that names nothing to build on could never be restored.
  std::string orphan = text;
  orphan.replace(orphan.find(m.builds_on), m.builds_on.size(), "");
  auto refused = ParseManifest(orphan);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("de que depende"), std::string::npos);
}

TEST(Manifest, WhatIsNotOneIsRefused) {
  std::string later = ManifestJSON(sample());
  later.replace(later.find("\"version\": 1"), 12, "\"version\": 9");
  std::string noSum = ManifestJSON(sample());
  noSum.replace(noSum.find(std::string(64, 'a')), 64, "abc");
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "não é um manifesto"},
      {"[1, 2]", "não é um manifesto"},
      {R"({"format": "outra-coisa", "version": 1})", "não é um manifesto"},
      {later, "manifesto da versão 9 (este programa lê até a 2)"},
      {noSum, "sem SHA-256"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().Text().find(c.why), std::string::npos) << m.error().Text();
  }
}

}  // namespace
}  // namespace tarnwell::storage
