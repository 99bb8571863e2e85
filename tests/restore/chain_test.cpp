#include "restore/chain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "backup/archive.h"
#include "platform/crypto.h"
#include "restore/fetch.h"
#include "restore/restore.h"
#include "storage/manifest.h"
#include "support/backup_fixture.h"
#include "support/nbk_chain.h"

using namespace tarnwell;
using testenv::Env;
namespace fs = std::filesystem;

namespace {

// A chain 0-1-2 made by hand with nbackup and stored the way the engine stores one: each level under its
// key (plain, gzip, ZIP with the job's password), a version-2 manifest beside it, a run in the history.
class ChainRestoreTest : public testenv::BackupStoreFixture {
 protected:
  testenv::NbkChain chain;
  std::vector<testenv::ChainPoint> points;
  config::FilePtr cfg;
  static constexpr backup::ArchiveKind kArchives[] = {
      backup::ArchiveKind::ArchiveNone, backup::ArchiveKind::ArchiveGzip, backup::ArchiveKind::ArchiveZipAES};

  void SetUp() override {
    BackupStoreFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(dir.str() + "/levels");
    points = chain.Make(dir.str() + "/levels");
    ASSERT_EQ(points.size(), 3u);
    cfg = document();
    cfg->backup_jobs[0].kind = "incremental";
    cfg->backup_jobs[0].archive_password_ref = "job/daily/archive_password";
    ASSERT_TRUE(secrets::Set("job/daily/archive_password", "cadeia s3cr3ta"));
  }
  void useS3() {
    cfg->cloud_profiles = {testenv::TestS3Profile("chain-" + std::to_string(::getpid()))};
    cfg->backup_jobs[0].cloud_profile_id = "s3";
  }
  std::unique_ptr<storage::Destination> destination() {
    auto d = storage::NewFromProfile(Context::Background(), &cfg->cloud_profiles[0], SystemClock());
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }
  static std::string key(const std::string& tag, int level) {
    return "fb/acme/Diário_" + tag + "_2027010" + std::to_string(level + 1) + "T0300.n" +
           std::to_string(level) + ".nbk" +
           (kArchives[level] == backup::ArchiveKind::ArchiveGzip     ? ".gz"
            : kArchives[level] == backup::ArchiveKind::ArchiveZipAES ? ".zip"
                                                                     : "");
  }
  static std::string runID(const std::string& tag, int level) {
    return tag + "-run-" + std::to_string(level);
  }

  // Levels 0 to 2 stored at the job's destination under tag's keys; the manifests of each, by level.
  // A level's file may be replaced (swapped): what a destination holds when its manifests say more than
  // its copies.
  std::vector<storage::Manifest> storeChain(const std::string& tag,
                                            const std::map<int, std::string>& swapped = {}) {
    auto dest = destination();
    std::vector<storage::Manifest> out;
    for (int l = 0; l < 3 && dest; ++l) {
      std::string file = swapped.contains(l) ? swapped.at(l) : points[size_t(l)].file;
      if (kArchives[l] != backup::ArchiveKind::ArchiveNone) {
        std::string packed = dir.str() + "/packed-" + tag + std::to_string(l);
        EXPECT_TRUE(backup::CompressFile(file, packed, kArchives[l], "cadeia s3cr3ta"));
        file = packed;
      }
      const auto size = int64_t(fs::file_size(file));
      const std::string sha = platform::FileDigestHex(platform::HashAlgo::Sha256, file).value_or("");
      storage::Manifest m;
      m.run_id = runID(tag, l);
      m.job_id = "daily";
      m.job_name = "Diário";
      m.customer = "acme";
      m.started_at = "2027-01-0" + std::to_string(l + 1) + "T03:00:00Z";
      m.stored_size = size;
      m.sha256 = sha;
      m.archive = kArchives[l] == backup::ArchiveKind::ArchiveNone   ? "nbk"
                  : kArchives[l] == backup::ArchiveKind::ArchiveGzip ? "gzip"
                                                                     : "zip";
      m.tables = points[size_t(l)].counts;
      m.key = key(tag, l);
      m.level = l;
      m.nbk_guid = "{" + tag + "-guid-" + std::to_string(l) + "}";
      m.builds_on_guid = l > 0 ? out.back().nbk_guid : "";
      m.builds_on = l > 0 ? out.back().key : "";
      auto f = platform::File::Open(file, platform::File::Mode::Read);
      EXPECT_TRUE(f);
      storage::FileBody body(*f);
      auto up = dest->Upload(Context::Background(), m.key, body, size, nullptr);
      EXPECT_TRUE(up) << up.error().Text();
      storage::StringBody manifest(storage::ManifestJSON(m));
      EXPECT_TRUE(dest->Upload(Context::Background(), storage::ManifestKey(m.key), manifest, -1, nullptr));

      history::RunRecord r;
      r.id = m.run_id;
      r.job_id = "daily";
      r.status = history::RunStatus::Success;
      r.started_at = SystemClock()->Now();
      r.finished_at = r.started_at;
      r.remote_key = m.key;
      r.size = size;
      r.sha256 = sha;
      r.tables = backup::TablesJSON(m.tables);
      r.level = l;
      r.nbk_guid = m.nbk_guid;
      r.nbk_parent = m.builds_on_guid;
      EXPECT_TRUE(store->InsertRun(Context::Background(), r));
      out.push_back(m);
    }
    return out;
  }
  static restore::Options into(const std::string& target) {
    restore::Options o;
    o.target = target;
    return o;
  }
  std::unique_ptr<restore::Restorer> restorer() {
    auto r = std::make_unique<restore::Restorer>();
    r->Config = cfg;
    r->Store = store;
    return r;
  }
  // Temporary names the restore left beside its targets.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().find(".tarnwell-") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
};

// Each point of the chain restored, from a folder and from the S3 server, by its run and as a copy known
// from its destination alone: the rows that point had, every link fetched and proved, nothing left beside.
TEST_F(ChainRestoreTest, EachPointFromAFolderAndFromS3) {
  for (bool s3 : {false, true}) {
    const std::string tag = s3 ? "s3" : "pasta";
    SCOPED_TRACE(tag);
    if (s3 && Env("TARNWELL_TEST_S3_ENDPOINT").empty()) continue;
    if (s3) useS3();
    auto manifests = storeChain(tag);
    ASSERT_EQ(manifests.size(), 3u);
    for (int l = 0; l < 3; ++l) {
      SCOPED_TRACE("level " + std::to_string(l));
      const std::string target = dir.str() + "/" + tag + "-nivel" + std::to_string(l) + ".fdb";
      auto out = restorer()->Restore(Context::Background(), runID(tag, l), into(target));
      ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
      EXPECT_EQ(testenv::NbkChain::Items(target), points[size_t(l)].items);
      EXPECT_EQ(out.record->tables, backup::TablesJSON(points[size_t(l)].counts));
      for (int below = 0; below <= l; ++below) {
        EXPECT_NE(out.record->log.find(manifests[size_t(below)].key), std::string::npos) << out.record->log;
      }
      if (l < 2) {
        EXPECT_EQ(out.record->log.find(manifests[2].key), std::string::npos) << "nothing above the point";
      }
    }

    auto dest = destination();
    ASSERT_TRUE(dest);
    auto r = restorer();
    r->UseCopyAt(cfg->cloud_profiles[0], dest->StoredKey(manifests[2].key), manifests[2].stored_size,
                 manifests[2]);
    const std::string target = dir.str() + "/" + tag + "-de-fora.fdb";
    // Known from its destination alone, it has no job to take the ZIP's password from: the user types it.
    auto opts = into(target);
    opts.archive_password = "cadeia s3cr3ta";
    auto out = r->Restore(Context::Background(), r->CopyAtID(), opts);
    ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
    EXPECT_EQ(testenv::NbkChain::Items(target), points[2].items);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The stored copy's test restores its chain into a throwaway database and compares its counts with the
// manifest's; counts that disagree fail it as a defect.
TEST_F(ChainRestoreTest, TheDeepCheckOfAChain) {
  storeChain("teste");
  auto check = restorer()->DeepCheck(Context::Background(), runID("teste", 2));
  ASSERT_TRUE(check.err) << check.err.error().Text() << "\n" << (check.record ? check.record->log : "");
  auto after = store->GetRun(Context::Background(), runID("teste", 2));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->deep_check, "ok");
  EXPECT_EQ(backup::ParseTablesJSON(after->deep_check_tables).value_or(backup::TableMap{}), points[2].counts);
  EXPECT_NE(check.record->log.find("gfix -v -full: sem erros"), std::string::npos) << check.record->log;

  auto counts = points[1].counts;
  counts["ITEMS"] += 1;
  auto wrong = *store->GetRun(Context::Background(), runID("teste", 1));
  wrong.tables = backup::TablesJSON(counts);
  ASSERT_TRUE(store->UpdateRun(Context::Background(), wrong));
  auto failed = restorer()->DeepCheck(Context::Background(), runID("teste", 1));
  ASSERT_FALSE(failed.err);
  EXPECT_NE(failed.err.error().Text().find("ITEMS: 6 registro(s) na cópia, 5 restaurado(s)"),
            std::string::npos)
      << failed.err.error().Text();
  EXPECT_EQ(store->GetRun(Context::Background(), runID("teste", 1))->deep_check, "failed");
}

// A link gone from the destination: the restore and the test fail naming the copy that is missing, and
// nothing appears under the target's name.
TEST_F(ChainRestoreTest, AMissingLinkIsRefusedNamingIt) {
  auto manifests = storeChain("falta");
  ASSERT_EQ(manifests.size(), 3u);
  ASSERT_TRUE(fs::remove(dest + "/" + manifests[1].key));
  const std::string target = dir.str() + "/sem-elo.fdb";
  auto out = restorer()->Restore(Context::Background(), runID("falta", 2), into(target));
  ASSERT_FALSE(out.err);
  const std::string& text = out.err.error().Text();
  EXPECT_NE(text.find("falta um elo da cadeia: a cópia \"" + manifests[1].key + "\""), std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, history::RunStatus::Failed);

  auto check = restorer()->DeepCheck(Context::Background(), runID("falta", 2));
  ASSERT_FALSE(check.err);
  EXPECT_EQ(store->GetRun(Context::Background(), runID("falta", 2))->deep_check, "failed");
  // The level below the gap still restores (into a hidden file: its temporary name must not start with "..",
  // which Firebird reads as the folder above).
  const std::string hidden = dir.str() + "/.oculto.fdb";
  auto below = restorer()->Restore(Context::Background(), runID("falta", 0), into(hidden));
  ASSERT_TRUE(below.err) << below.err.error().Text() << "\n" << (below.record ? below.record->log : "");
  EXPECT_EQ(testenv::NbkChain::Items(hidden), points[0].items);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Manifests that agree over copies that do not: nbackup refuses the chain, and the error names the stored
// copy at fault rather than the file it was unpacked into.
TEST_F(ChainRestoreTest, ACopyNbackupRefusesIsNamedByItsKey) {
  const std::string other0 = dir.str() + "/levels/outra.n0.nbk", other1 = dir.str() + "/levels/outra.n1.nbk";
  ASSERT_TRUE(chain.Backup(0, other0));
  ASSERT_TRUE(chain.Backup(1, other1));
  auto manifests = storeChain("trocada", {{1, other1}});
  ASSERT_EQ(manifests.size(), 3u);
  const std::string target = dir.str() + "/trocada.fdb";
  auto out = restorer()->Restore(Context::Background(), runID("trocada", 2), into(target));
  ASSERT_FALSE(out.err);
  const std::string& text = out.err.error().Text();
  EXPECT_TRUE(text.starts_with("nível 1 (\"" + manifests[1].key + "\"): ")) << text;
  EXPECT_NE(text.find("não continua a cadeia"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Cancelled as nbackup is about to restore: no target, nothing beside it, the restore recorded as cancelled.
TEST_F(ChainRestoreTest, CancelledLeavesNothing) {
  storeChain("cancela");
  const std::string target = dir.str() + "/cancelado.fdb";
  Context ctx = Context::Background().WithCancel();
  auto r = restorer();
  r->Progress = [&](const std::string& stage, int, const std::string&) {
    if (stage == "restore") ctx.Cancel();
  };
  auto out = r->Restore(ctx, runID("cancela", 2), into(target));
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.err.error().Text(), restore::kCancelled);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, history::RunStatus::Cancelled);
  EXPECT_FALSE(fs::exists(target));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("cancelado.fdb."), std::string::npos) << e.path();
  }
  EXPECT_TRUE(fs::is_empty(dir.str() + "/cache/Tarnwell/restore"));
}

// What nbackup cannot do is refused before anything is done: writing onto a server (it writes files),
// another page size (it puts the pages back as they were).
TEST_F(ChainRestoreTest, WhatNbackupCannotDoIsRefused) {
  storeChain("recusa");
  auto onServer = into(Env("TARNWELL_TEST_FB_HOST") + "/" + Env("TARNWELL_TEST_FB_PORT") + ":" +
                       (fs::path(Env("TARNWELL_TEST_FB_DATABASE")).parent_path() / "nao.fdb").string());
  auto paged = into(dir.str() + "/paginas.fdb");
  paged.page_size = 16384;
  struct Case {
    std::string name;
    restore::Options opts;
    std::string said, field;
  } cases[] = {
      {"a server", onServer, "num arquivo deste computador", "target"},
      {"another page size", paged, "o tamanho de página não pode ser mudado", "page_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = restorer()->Restore(Context::Background(), runID("recusa", 1), c.opts);
    ASSERT_FALSE(out.err);
    EXPECT_NE(out.err.error().Text().find(c.said), std::string::npos) << out.err.error().Text();
    const auto* invalid = out.err.error().Find<kind::Invalid>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->field, c.field);
    EXPECT_FALSE(out.record) << "a refused request is not recorded";
  }
  EXPECT_FALSE(fs::exists(dir.str() + "/paginas.fdb"));
}

// The walk down a chain's manifests, over a folder holding small stand-in copies: what each broken link
// is told as, naming the copy at fault.
TEST(WalkChain, EachBrokenLinkNamed) {
  const std::vector<std::string> keys = {"s/a.n0.nbk", "s/b.n1.nbk.gz", "s/c.n2.nbk"};
  struct Case {
    std::string name;
    std::function<void(std::vector<storage::Manifest>&)> change;
    bool manifestOf1 = true, copyOf1 = true;
    std::string said, names;  // empty: the chain is whole
    bool defect = true;       // told as the stored chain's fault, not as a destination out of reach
  } cases[] = {
      {"whole", [](auto&) {}, true, true, "", ""},
      {"level 1 gone", [](auto&) {}, true, false, "falta um elo da cadeia", keys[1]},
      {"level 1 of another nbackup", [](auto& m) { m[1].nbk_guid = "{outra}"; }, true, true, "não é a que",
       keys[1]},
      {"level 2 says nothing of its base", [](auto& m) { m[2].builds_on = ""; }, true, true,
       "sem nível, GUID ou a cópia de que depende", keys[2], false},
      {"a base not below", [](auto& m) { m[1].level = 2; }, true, true, "não pode ser a base", keys[1]},
      {"level 1 without manifest", [](auto&) {}, false, true, "não tem manifesto", keys[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir d;
    config::CloudProfile folder{.id = "p", .name = "Pasta", .provider = "local", .base_path = d.str()};
    auto dest = storage::NewFromProfile(Context::Background(), &folder, SystemClock());
    ASSERT_TRUE(dest) << dest.error().Text();
    std::vector<storage::Manifest> m(3);
    for (int l = 0; l < 3; ++l) {
      m[size_t(l)].key = keys[size_t(l)];
      m[size_t(l)].level = l;
      m[size_t(l)].stored_size = l + 1;
      m[size_t(l)].sha256 = std::string(64, char('a' + l));
      m[size_t(l)].nbk_guid = "{guid-" + std::to_string(l) + "}";
      if (l > 0) {
        m[size_t(l)].builds_on = keys[size_t(l - 1)];
        m[size_t(l)].builds_on_guid = m[size_t(l - 1)].nbk_guid;
      }
    }
    c.change(m);
    for (int l = 0; l < 3; ++l) {
      if (l == 1 && !c.copyOf1) continue;
      storage::StringBody copy(std::string(size_t(l + 1), 'x'));
      ASSERT_TRUE((*dest)->Upload(Context::Background(), keys[size_t(l)], copy, l + 1, nullptr));
      if (l == 1 && !c.manifestOf1) continue;
      storage::StringBody manifest(storage::ManifestJSON(m[size_t(l)]));
      ASSERT_TRUE((*dest)->Upload(Context::Background(), storage::ManifestKey(keys[size_t(l)]), manifest, -1,
                                  nullptr));
    }
    auto chain = restore::WalkChain(Context::Background(), **dest, {keys[2], 2, 3, std::string(64, 'c'), ""});
    if (c.said.empty()) {
      ASSERT_TRUE(chain) << chain.error().Text();
      ASSERT_EQ(chain->size(), 3u);
      for (size_t l = 0; l < 3; ++l) {
        EXPECT_EQ((*chain)[l].key, keys[l]);
        EXPECT_EQ((*chain)[l].level, int(l));
        EXPECT_EQ((*chain)[l].size, int64_t(l + 1));
        EXPECT_EQ((*chain)[l].sha256, std::string(64, char('a' + l)));
      }
      continue;
    }
    ASSERT_FALSE(chain);
    EXPECT_NE(chain.error().Text().find(c.said), std::string::npos) << chain.error().Text();
    EXPECT_NE(chain.error().Text().find("\"" + c.names + "\""), std::string::npos) << chain.error().Text();
    EXPECT_EQ(chain.error().Find<restore::ContentDefect>() != nullptr, c.defect) << chain.error().Text();
  }
}

}  // namespace
