// Incremental backups: which level a run makes, the names of the levels, and what nbackup wrote.
#include "backup/incremental.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/timefmt.h"
#include "support/testenv.h"

using namespace tarnwell;
using namespace tarnwell::backup;

namespace {

// The text must be valid RFC 3339, since the parsed result is dereferenced unchecked.
SysTime at(const std::string& text) { return *ParseRFC3339(text); }

// The key is derived from the guid, so copies with different guids never share one.
LevelCopy copy(int level, const std::string& when, const std::string& guid, const std::string& buildsOn = "") {
  return {.level = level, .at = at(when), .guid = guid, .builds_on_guid = buildsOn, .key = "k" + guid};
}

}  // namespace

// 2027-01-03 is a Sunday. Level 0 on Sundays at 01:00, level 1 daily at 01:00, level 2 hourly.
TEST(IncrementalLevel, TheLowestDueLevelThatTheCopiesCanCarry) {
  config::BackupJob job{.kind = "incremental",
                        .levels = {{0, "0 1 * * 0"}, {1, "0 1 * * *"}, {2, "0 * * * *"}}};
  // One chain, g0 then g1 then g2, each copy stamped five seconds after its schedule fired, so
  // that firing counts as served.
  const LevelCopy l0 = copy(0, "2027-01-03T01:00:05Z", "g0");
  const LevelCopy l1 = copy(1, "2027-01-04T01:00:05Z", "g1", "g0");
  const LevelCopy l2 = copy(2, "2027-01-04T05:00:05Z", "g2", "g1");
  // At 05:30 on the 4th nothing is due: level 2 fires next at 06:00, level 1 on the 5th and level
  // 0 on the 10th, so a run by hand takes the highest level, 2. At 01:00:05 on the 5th levels 1
  // and 2 have both fired and the lower wins. Where a level 1 is missing or belongs to the old
  // chain, the expected reason is that missing link, not level 1's own schedule.
  struct Case {
    const char* what;
    NewestByLevel newest;
    const char* now;
    int level;
    const char* why;
  } cases[] = {
      {"no copy yet", {}, "2027-01-04T10:00:00Z", 0, "ainda não há cópia inteira"},
      {"the hour after a new level 0: level 2 is due, but has no level 1 to build on",
       {{0, l0}}, "2027-01-03T02:00:10Z", 1, "dependeria de um nível 1"},
      {"level 1 and level 2 both due: the lower", {{0, l0}, {1, l1}, {2, l2}}, "2027-01-05T01:00:05Z", 1,
       "o agendamento dele venceu"},
      {"an hour later", {{0, l0}, {1, l1}, {2, l2}}, "2027-01-04T06:00:01Z", 2, "o agendamento dele venceu"},
      {"the next Sunday", {{0, l0}, {1, l1}, {2, l2}}, "2027-01-10T01:00:02Z", 0, "o agendamento dele venceu"},
      {"asked for by hand between schedules", {{0, l0}, {1, l1}, {2, l2}}, "2027-01-04T05:30:00Z", 2,
       "pedido fora dos agendamentos"},
      {"a new level 0 since the newest level 1: that level 1 belongs to the old chain",
       {{0, copy(0, "2027-01-10T01:00:05Z", "h0")}, {1, l1}, {2, l2}}, "2027-01-10T01:30:00Z", 1,
       "dependeria de um nível 1"},
  };
  for (const auto& c : cases) {
    // The zone is UTC so that the cron hours line up with the Z times in the table.
    LevelChoice got = ChooseLevel(job, c.newest, at(c.now), cctz::utc_time_zone());
    EXPECT_EQ(got.level, c.level) << c.what << ": " << got.why;
    EXPECT_NE(got.why.find(c.why), std::string::npos) << c.what << ": " << got.why;
  }
}

// A level builds on what the database itself last backed up: when that is not this job's copy (another
// tool's nbackup, or a run of ours whose copy never arrived), the level goes down to one that is.
TEST(IncrementalLevel, NeverBuildsOnABackupThatIsNotThisJobs) {
  NewestByLevel newest = {{0, copy(0, "2027-01-03T01:00:00Z", "{G0}")},
                          {1, copy(1, "2027-01-04T01:00:00Z", "{G1}", "{G0}")}};
  // db holds, by level, the guid the database itself recorded last. In the first case "{g0}" still
  // matches "{G0}", so letter case is ignored. In the second, level 2 would need {G1} but finds
  // {OTHER}, and drops to level 1, whose level 0 matches. In the third the level 1 matches, yet
  // the level 0 below it is unrecorded, so the whole chain is checked and the run starts over at
  // 0.
  struct Case {
    std::map<int, std::string> db;
    int level;
    const char* why;
  } cases[] = {
      {{{0, "{g0}"}, {1, "{G1}"}}, 2, ""},
      {{{0, "{G0}"}, {1, "{OTHER}"}}, 1, "o último da base ({OTHER}) não é uma cópia deste job"},
      {{{1, "{G1}"}}, 0, "a base não registra nenhum"},
  };
  for (const auto& c : cases) {
    LevelChoice got = KeepChainOurs({2, "nível 2"}, newest, c.db);
    EXPECT_EQ(got.level, c.level) << got.why;
    if (*c.why) EXPECT_NE(got.why.find(c.why), std::string::npos) << got.why;
  }
}

TEST(IncrementalLevel, NamesFilesAndMessages) {
  // A final .fbk goes in either letter case, a name without it is kept whole, and the level comes
  // before the archive's extension.
  EXPECT_EQ(IncrementalKey("a/erp_20270104_010000.fbk", 1, ArchiveKind::ArchiveGzip), "a/erp_20270104_010000.n1.nbk.gz");
  EXPECT_EQ(IncrementalKey("a/erp.FBK", 0, ArchiveKind::ArchiveZipAES), "a/erp.n0.nbk.zip");
  EXPECT_EQ(IncrementalKey("a/erp", 2, ArchiveKind::ArchiveNone), "a/erp.n2.nbk");

  testenv::TempDir d;
  // The same NBAK bytes pass as level 1 and are refused as level 0: the verdict depends on the
  // level asked for.
  struct Case {
    std::string bytes;
    int level;
    const char* error;  // "" when the file is what nbackup writes
  } cases[] = {
      {std::string("\x01\0\0\0", 4) + std::string(1020, '\0'), 0, ""},
      {"NBAK\x02\0\x01\0", 1, ""},
      {"NBAK\x02\0\x01\0", 0, "não é um backup de nível 0"},
      {std::string("\x01\0\0\0", 4), 2, "não é um backup de nível 2"},
      {"", 1, "terminou sem gravar nada"},
  };
  for (const auto& c : cases) {
    std::string path = d.str() + "/x.nbk";
    // The path is reused, so trunc clears the previous case's bytes. The stream is a temporary,
    // closed at the end of this statement, before the check opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    Status st = CheckNbackupFile(path, c.level);
    if (!*c.error) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
  }
  EXPECT_FALSE(CheckNbackupFile(d.str() + "/missing.nbk", 0));
  // Out of nbackup's block only the first line of the cause is kept, without the PROBLEM ON
  // header, the dashed detail or the SQLCODE.
  EXPECT_EQ(NbackupMessage("[\nPROBLEM ON \"attach database\".\nI/O error during \"open\" operation for file "
                           "\"/x.fdb\"\n-Error while trying to open file\nSQLCODE:-902\n]\n"),
            "I/O error during \"open\" operation for file \"/x.fdb\"");
}
