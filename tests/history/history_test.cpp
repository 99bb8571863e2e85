/*
 * Tests the run history kept in runs.db, along with the text forms it relies on: JSON, time text
 * and log clipping. The store tests give themselves a fresh temporary folder, open a store in it,
 * and compare what the store returns with what a second, plain SQLite connection sees in the
 * table, or with file sizes and permissions. That second connection also plants rows the store
 * would not write itself, such as overlong logs and unreadable times. Declaration order matters:
 * the folder object comes first in a test, so it is destroyed last, after the connections to the
 * file in it have closed. A test about reopening ends its earlier store by scope or reset() before
 * it opens the next one.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "history/sqlite_store.h"
#include "support/testenv.h"

namespace tarnwell::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dereferences the parse result without a check, so pass only valid RFC 3339 text. Times meant to
// be unreadable go through ParseRunTime or raw SQL instead.
SysTime at(const char* text) {
  return *ParseRFC3339(text);
}

// Owns a folder for the length of one test. Declare it before any store or Raw that uses it: on
// Windows a file that is still open generally cannot be deleted.
class TempDir {
 public:
  TempDir() : path_(testenv::makeTempDir().string()) {}
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, and an
    // exception leaving a destructor would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A plain connection beside the store, to see exactly what the table holds.
class Raw {
 public:
  // sqlite3_open creates the file when it is missing, which lets a test lay down an old-format
  // database before any store has touched the folder.
  explicit Raw(const std::string& dir) { sqlite3_open((fs::path(dir) / "runs.db").string().c_str(), &db_); }
  ~Raw() { sqlite3_close(db_); }
  // Runs one or several statements separated by semicolons. ASSERT_EQ returns only from this
  // function, so after a failed statement the calling test is marked failed but carries on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Each row as column texts joined by "|", NULL written as "<null>".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. If
    // preparing fails, st stays null, sqlite3_step answers with an error instead of SQLITE_ROW,
    // and the result is an empty list.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        if (i) row += "|";
        // SQLite converts numbers to text here, so an INTEGER 0 compares as "0". A null pointer
        // stands for SQL NULL, while an empty string gives an empty piece between the bars; the
        // tests rely on telling the two apart.
        auto p = sqlite3_column_text(st, i);
        row += p ? reinterpret_cast<const char*>(p) : "<null>";
      }
      out.push_back(row);
    }
    // Finalizing ends the statement's read, so this connection does not keep a read lock that
    // would hold up later writes by the store.
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Hands ownership of the store to the test, which can then end it early by leaving a scope, with
// reset(), or by calling Close().
std::unique_ptr<SQLiteStore> open(const TempDir& d) {
  auto s = OpenSQLite(d.path());
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

// Builds the smallest useful record: a run that has started and not ended. The status is Running
// and finished_at stays at the zero time until a test sets it.
RunRecord run(std::string id, std::string job, SysTime started) {
  RunRecord r;
  r.id = std::move(id);
  r.job_id = std::move(job);
  r.started_at = started;
  r.status = RunStatus::Running;
  return r;
}

const Context bg = Context::Background();

TEST(RunRecordJSON, LeavesOutEmptyFieldsButAlwaysWritesFinishedAt) {
  RunRecord r = run("r1", "nightly", at("2026-06-01T02:30:00.25Z"));
  nlohmann::json j = r;
  // nlohmann::json keeps object keys in alphabetical order, so the dump can be compared as one
  // fixed string whatever order the fields are written in. The zero finished_at appears as year 1,
  // while the empty log, error, size and similar fields are absent.
  EXPECT_EQ(j.dump(), R"({"finished_at":"0001-01-01T00:00:00Z","id":"r1","job_id":"nightly",)"
                      R"("started_at":"2026-06-01T02:30:00.25Z","status":"running"})");

  r.finished_at = at("2026-06-01T02:31:10Z");
  r.status = RunStatus::Success;
  r.local_path = "/stage/x.fbk";
  r.remote_key = "c/x.fbk";
  r.size = 1234;
  r.checksum = "abcd";
  r.gbak_exit = 1;
  r.upload_ms = 99;
  r.error = "e";
  r.log = "l";
  j = r;
  EXPECT_EQ(j["finished_at"], "2026-06-01T02:31:10Z");
  for (auto key :
       {"local_path", "remote_key", "size", "checksum", "gbak_exit", "upload_ms", "error", "log"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // Reading the JSON back must give an equal record, so a field that is written but not read would
  // show up here.
  EXPECT_EQ(j.get<RunRecord>(), r);
}

TEST(RunTimeText, TrimsTheFraction) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-06-01T02:30:00.250Z", "2026-06-01T02:30:00.25Z"},
      {"2026-06-01T02:30:00.000Z", "2026-06-01T02:30:00Z"},
      {"2026-06-01T02:30:00.123456789Z", "2026-06-01T02:30:00.123456789Z"},
      {"2026-06-01T05:30:00+03:00", "2026-06-01T02:30:00Z"},
  };
  // The last case checks the change to UTC: 05:30 at +03:00 is 02:30Z. The nine-digit case needs
  // the time type to hold full nanoseconds.
  for (auto& c : cases) EXPECT_EQ(FormatRunTime(at(c.in)), c.want) << c.in;
  EXPECT_EQ(FormatRunTime(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(IsZero(ParseRunTime("0001-01-01T00:00:00Z")));
  // Unreadable text and the written zero time both come back as zero, so a caller cannot tell a
  // broken time from one that was never set.
  EXPECT_TRUE(IsZero(ParseRunTime("garbage")));
}

TEST(ClipStoredLog, CapsAtTheLimitOnACharacterBoundary) {
  // The offsets below are worked out from this length: 160000 - 80 leaves 159920 bytes of tail. A
  // marker of another length would shift them all.
  EXPECT_EQ(kLogClippedMarker.size(), 80u);
  std::string exact(kMaxStoredLog, 'a');
  EXPECT_EQ(clipStoredLog(exact), exact);

  // One byte over the limit costs 81 bytes of the log, because the marker needs room too: 160001 -
  // 159920 = 81, so the kept tail starts at index 81.
  std::string over(kMaxStoredLog + 1, 'b');
  over[0] = 'X';  // the first byte goes
  over[1] = 'Y';  // position 1..80 are cut too; the tail is the last 159920 bytes
  std::string got = clipStoredLog(over);
  EXPECT_EQ(got.size(), kMaxStoredLog);
  EXPECT_TRUE(got.starts_with(kLogClippedMarker));
  EXPECT_EQ(got.substr(80), over.substr(over.size() - 159920));

  // The cut falls inside "é" (2 bytes): the tail starts after it.
  std::string multi = std::string(100, 'c') + "\xc3\xa9" + std::string(159919, 'd');
  ASSERT_EQ(multi.size(), 160021u);  // the tail would start at byte 101, the second byte of é
  got = clipStoredLog(multi);
  // The é fills bytes 100 and 101 and the cut lands on 101. Skipping that continuation byte leaves
  // a tail of 159919, and 80 + 159919 is one less than the limit. Keeping it would put invalid
  // UTF-8 in the stored log.
  EXPECT_EQ(got.size(), kMaxStoredLog - 1);
  EXPECT_EQ(got.substr(80), std::string(159919, 'd'));
}

TEST(SQLiteStore, StoresTimesAsTextAndARunningRunWithoutEnd) {
  TempDir d;
  auto s = open(d);
  RunRecord r = run("r1", "nightly", at("2026-06-01T02:30:00.25Z"));
  ASSERT_TRUE(s->InsertRun(bg, r));

  Raw raw(d.path());
  // The unset end is stored as NULL, not as the year 1 text. The unset local_path is an empty
  // string, hence nothing after the last bar.
  EXPECT_EQ(raw.rows("SELECT started_at, finished_at, status, size, local_path FROM runs"),
            std::vector<std::string>{"2026-06-01T02:30:00.25Z|<null>|running|0|"});
  auto got = s->GetRun(bg, "r1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, RunStatus::Running);
  EXPECT_TRUE(IsZero(got->finished_at));
  EXPECT_EQ(*got, r);

  r.finished_at = at("2026-06-01T02:31:00Z");
  r.status = RunStatus::Success;
  r.size = 42;
  r.remote_key = "k";
  r.log = "done\n";
  r.job_id = "other";                         // never changed by an update
  r.started_at = at("2030-01-01T00:00:00Z");  // neither is this
  ASSERT_TRUE(s->UpdateRun(bg, r));
  EXPECT_EQ(
      raw.rows("SELECT job_id, started_at, finished_at, status, size, remote_key, log FROM runs"),
      std::vector<std::string>{"nightly|2026-06-01T02:30:00.25Z|2026-06-01T02:31:00Z|success|42|k|done\n"});

  RunRecord ghost = run("nobody", "x", at("2026-06-01T00:00:00Z"));
  // Updating an id that has no row succeeds and inserts nothing, so a caller cannot use the result
  // to learn whether the run exists.
  EXPECT_TRUE(s->UpdateRun(bg, ghost));
  EXPECT_EQ(raw.rows("SELECT count(*) FROM runs"), std::vector<std::string>{"1"});
}

// Every status is stored as its text and read back as itself; a text this version does not know (a newer
// version's, a hand edit) never reads as a success.
TEST(SQLiteStore, StatusesAreStoredAsTextAndAnUnknownOneReadsAsFailed) {
  TempDir d;
  auto s = open(d);
  Raw raw(d.path());
  const std::pair<RunStatus, std::string> cases[] = {
      {RunStatus::Running, "running"},          {RunStatus::Success, "success"},
      {RunStatus::Failed, "failed"},            {RunStatus::FailedGbak, "failed_gbak"},
      {RunStatus::FailedVerify, "failed_verify"}, {RunStatus::FailedUpload, "failed_upload"}};
  for (const auto& [status, text] : cases) {
    RunRecord r = run("r-" + text, "nightly", at("2026-06-01T02:30:00Z"));
    r.status = status;
    ASSERT_TRUE(s->InsertRun(bg, r));
    EXPECT_EQ(raw.rows("SELECT status FROM runs WHERE id='r-" + text + "'"), std::vector<std::string>{text});
    EXPECT_EQ(s->GetRun(bg, r.id)->status, status) << text;
    EXPECT_EQ(nlohmann::json(r)["status"], text);
  }
  // Puts in a text outside the known set behind the store's back; the next line expects Failed, so
  // the row cannot pass for a good backup.
  raw.exec("UPDATE runs SET status='verified' WHERE id='r-success'");
  EXPECT_EQ(s->GetRun(bg, "r-success")->status, RunStatus::Failed);
  // The JSON reader follows the same rule as the table. The input holds only a status, so reading
  // must also cope with absent fields.
  EXPECT_EQ(nlohmann::json({{"status", "ok"}}).get<RunRecord>().status, RunStatus::Failed);
}

TEST(SQLiteStore, GetRunOfAnUnknownIDFails) {
  TempDir d;
  auto s = open(d);
  auto got = s->GetRun(bg, "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "sql: no rows in result set");
  EXPECT_NE(got.error().Find<kind::NotFound>(), nullptr) << "callers tell a missing run by its kind";
  // Any other failure is not a missing run.
  ASSERT_TRUE(s->Close());
  // The same id is asked for again, but now the store is closed. The error must not carry
  // NotFound, or callers would report a broken store as a run that does not exist.
  auto closed = s->GetRun(bg, "missing");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Find<kind::NotFound>(), nullptr);
  EXPECT_EQ(NoSuchRun("999").Text(), "nenhuma execução com o ID 999");
  EXPECT_NE(NoSuchRun("999").Find<kind::NotFound>(), nullptr);
}

TEST(SQLiteStore, CapsLogsOnWriteAndOnRead) {
  TempDir d;
  auto s = open(d);
  RunRecord r = run("big", "j", at("2026-06-01T00:00:00Z"));
  r.log = std::string(kMaxStoredLog + 1, 'z');
  ASSERT_TRUE(s->InsertRun(bg, r));
  Raw raw(d.path());
  // length() on TEXT counts characters, so the cast to BLOB is what makes this a count of bytes,
  // the unit of the cap. The 160001 bytes given became 80 of marker and 159920 of tail.
  EXPECT_EQ(raw.rows("SELECT length(CAST(log AS BLOB)) FROM runs"), std::vector<std::string>{"160000"});

  // A row written before the cap existed comes back capped.
  raw.exec(
      "INSERT INTO runs (id, job_id, started_at, status, log) VALUES ('old', 'j', "
      "'2025-01-01T00:00:00Z', 'success', printf('%.*c', 150000, 'q') || printf('%.*c', 15000, 'w'))");
  auto got = s->GetRun(bg, "old");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->log.size(), kMaxStoredLog);
  EXPECT_TRUE(got->log.starts_with(kLogClippedMarker));
  // The end of the log is what survives: the kept 159920 bytes are the last 144920 q and all 15000
  // w.
  EXPECT_TRUE(got->log.ends_with(std::string(15000, 'w')));
}

TEST(SQLiteStore, ListsNewestFirstWithoutLogsAndDefaultLimits) {
  TempDir d;
  auto s = open(d);
  SysTime base = at("2026-01-01T00:00:00Z");
  for (int i = 0; i < 60; i++) {
    RunRecord r = run(fmt::format("a{:02}", i), "a", base + std::chrono::minutes(i));
    r.log = "log of a";
    ASSERT_TRUE(s->InsertRun(bg, r));
    // Job b starts 30 seconds after job a in the same minute, so the two jobs alternate strictly
    // when sorted by start and no two runs tie.
    RunRecord b = run(fmt::format("b{:02}", i), "b", base + std::chrono::minutes(i) + 30s);
    ASSERT_TRUE(s->InsertRun(bg, b));
  }
  auto a = s->ListRuns(bg, "a", 0);
  ASSERT_TRUE(a);
  // A limit of 0 means the default of 50 for one job. Of a00 to a59 the newest 50 are a59 down to
  // a10.
  ASSERT_EQ(a->size(), 50u);
  EXPECT_EQ(a->front().id, "a59");
  EXPECT_EQ(a->back().id, "a10");
  for (auto& r : *a) {
    EXPECT_EQ(r.job_id, "a");
    EXPECT_EQ(r.log, "");
  }
  auto three = s->ListRuns(bg, "a", 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);

  auto recent = s->ListRecent(bg, -1);
  ASSERT_TRUE(recent);
  // A negative limit also means a default, here 20 across jobs. Index 0 is b59 and index 1 is a59,
  // so index 19 is the a run of the tenth pair, a50.
  ASSERT_EQ(recent->size(), 20u);
  EXPECT_EQ(recent->at(0).id, "b59");
  EXPECT_EQ(recent->at(1).id, "a59");
  EXPECT_EQ(recent->at(19).id, "a50");
  auto none = s->ListRuns(bg, "nobody", 5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SQLiteStore, PruneKeepsTheNewestOfAllJobs) {
  TempDir d;
  auto s = open(d);
  SysTime base = at("2026-01-01T00:00:00Z");
  const char* jobsOf[] = {"a", "b", "a", "b", "a"};
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(s->InsertRun(bg, run(fmt::format("r{}", i), jobsOf[i], base + std::chrono::hours(i))));
  // Zero and negative counts prune nothing. Taken literally, keeping 0 runs would empty the
  // history.
  ASSERT_TRUE(s->PruneRuns(bg, 0));
  ASSERT_TRUE(s->PruneRuns(bg, -2));
  Raw raw(d.path());
  EXPECT_EQ(raw.rows("SELECT count(*) FROM runs"), std::vector<std::string>{"5"});
  ASSERT_TRUE(s->PruneRuns(bg, 3));
  // The count is shared by the jobs, not applied to each one. Job a has three runs and job b two,
  // so keeping three per job would have removed nothing.
  EXPECT_EQ(raw.rows("SELECT id FROM runs ORDER BY id"), (std::vector<std::string>{"r2", "r3", "r4"}));
}

TEST(SQLiteStore, ReopeningChangesNothing) {
  TempDir d;
  {
    auto s = open(d);
    ASSERT_TRUE(s->InsertRun(bg, run("r1", "j", at("2026-01-01T00:00:00Z"))));
  }
  Raw raw(d.path());
  // The sql column holds the statement text that made each table or index, so comparing it later
  // catches a changed definition as well as an added or dropped object.
  auto schema = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  // The columns are id to log as in the first version's table, then the later ones; ALTER TABLE
  // ADD COLUMN can only append. SQLite reports id as nullable because a TEXT primary key does not
  // imply NOT NULL.
  EXPECT_EQ(
      raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('runs')"),
      (std::vector<std::string>{
          "id|TEXT|0|1", "job_id|TEXT|1|0", "started_at|TEXT|1|0", "finished_at|TEXT|0|0", "status|TEXT|1|0",
          "local_path|TEXT|0|0", "remote_key|TEXT|0|0", "size|INTEGER|0|0", "checksum|TEXT|0|0",
          "gbak_exit|INTEGER|0|0", "upload_ms|INTEGER|0|0", "error|TEXT|0|0", "log|TEXT|0|0", "kind|TEXT|0|0",
          "source_run|TEXT|0|0", "tables|TEXT|0|0", "deep_check|TEXT|0|0", "deep_check_at|TEXT|0|0",
          "deep_check_error|TEXT|0|0", "sha256|TEXT|0|0", "hint|TEXT|0|0", "deep_check_tables|TEXT|0|0", "copy_removed_at|TEXT|0|0",
          "level|INTEGER|0|0", "nbk_guid|TEXT|0|0", "nbk_parent|TEXT|0|0"}));
  // The index SQLite makes by itself for the TEXT primary key has a NULL sql, so the condition
  // leaves it out.
  EXPECT_EQ(
      raw.rows(
          "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
      (std::vector<std::string>{"idx_runs_job|runs", "idx_runs_started|runs"}));
  auto before = raw.rows("SELECT * FROM runs");
  { auto s = open(d); }
  EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(raw.rows("SELECT * FROM runs"), before);
}

// A file written by the first version: opened, its rows read as before and the new facts kept.
TEST(SQLiteStore, AFileOfTheFirstVersionGainsTheNewColumns) {
  TempDir d;
  {
    Raw raw(d.path());
    raw.exec(
        "CREATE TABLE runs (id TEXT PRIMARY KEY, job_id TEXT NOT NULL, started_at TEXT NOT NULL, finished_at TEXT, "
        "status TEXT NOT NULL, local_path TEXT, remote_key TEXT, size INTEGER, checksum TEXT, gbak_exit INTEGER, "
        "upload_ms INTEGER, error TEXT, log TEXT);"
        "INSERT INTO runs (id, job_id, started_at, finished_at, status, remote_key, size, log) VALUES "
        "('old', 'j', '2025-01-01T00:00:00Z', '2025-01-01T00:01:00Z', 'success', 'k.fbk', 10, 'L');");
  }
  auto s = open(d);
  auto old = s->GetRun(bg, "old");
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->remote_key, "k.fbk");
  EXPECT_EQ(old->log, "L");
  EXPECT_EQ(old->kind, "");
  EXPECT_TRUE(IsZero(old->deep_check_at));
  // The added column is NULL for old rows and must not read as 0, since level is a number in which
  // 0 and up can be real values.
  EXPECT_EQ(old->level, -1) << "an old row is a whole backup";
  old->deep_check = "failed";
  old->deep_check_at = at("2026-02-01T00:00:00Z");
  old->deep_check_error = "cópia com defeito";
  old->tables = R"({"T":3})";
  ASSERT_TRUE(s->UpdateRun(bg, *old));
  RunRecord restore = run("new", "j", at("2026-02-02T00:00:00Z"));
  restore.kind = "restore";
  restore.source_run = "old";
  ASSERT_TRUE(s->InsertRun(bg, restore));
  // An incremental's place in its chain, inserted and then updated.
  RunRecord level2 = run("l2", "j", at("2026-02-03T00:00:00Z"));
  level2.level = 2;
  level2.nbk_guid = "{B5A38699-DB90-47FB-0AAD-1DAEEA6E8682}";
  ASSERT_TRUE(s->InsertRun(bg, level2));
  // The parent is set only now, so the insert has to store level and nbk_guid and the update has
  // to store nbk_parent for the comparison after reopening to hold.
  level2.nbk_parent = "{49DB693F-19D8-4575-ACAA-0A208BA47F7B}";
  ASSERT_TRUE(s->UpdateRun(bg, level2));
  // Closing and reopening means the comparisons below read the file, and that opening an already
  // upgraded file leaves the new values alone.
  s.reset();
  auto again = open(d);
  EXPECT_EQ(*again->GetRun(bg, "old"), *old);
  EXPECT_EQ(*again->GetRun(bg, "l2"), level2);
  auto listed = again->ListRuns(bg, "j", 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // The listing is newest first by start: l2 on 3 February, the restore on 2 February, and the old
  // row from 2025 last.
  EXPECT_EQ((*listed)[0].level, 2);
  EXPECT_EQ((*listed)[1].kind, "restore");
  EXPECT_EQ((*listed)[1].source_run, "old");
  EXPECT_EQ((*listed)[2].deep_check, "failed");
}

// Retention's mark on a run stays: the first time is kept, and an update made from a record read before
// the mark (a copy test that was under way) never brings the copy back.
TEST(SQLiteStore, ACopyMarkedRemovedStaysRemoved) {
  TempDir d;
  auto s = open(d);
  RunRecord r = run("r1", "j", at("2026-06-01T02:30:00Z"));
  r.status = RunStatus::Success;
  r.remote_key = "j/a.fbk";
  ASSERT_TRUE(s->InsertRun(bg, r));
  // This copy has a zero copy_removed_at. The update further down passes it back, so UpdateRun
  // must not write that zero over the mark.
  RunRecord readBefore = *s->GetRun(bg, "r1");
  ASSERT_TRUE(s->MarkCopyRemoved(bg, "r1", at("2026-06-02T02:30:00Z")));
  // The second mark carries a later day and must be ignored: the checks below still expect 2 June,
  // not 3 June.
  ASSERT_TRUE(s->MarkCopyRemoved(bg, "r1", at("2026-06-03T02:30:00Z")));
  readBefore.deep_check = "ok";
  ASSERT_TRUE(s->UpdateRun(bg, readBefore));
  auto got = s->GetRun(bg, "r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->copy_removed_at, at("2026-06-02T02:30:00Z"));
  EXPECT_EQ(got->deep_check, "ok");
  EXPECT_EQ((*s->ListRuns(bg, "j", 5))[0].copy_removed_at, at("2026-06-02T02:30:00Z"));
  EXPECT_TRUE(s->MarkCopyRemoved(bg, "nobody", at("2026-06-02T02:30:00Z")));  // an unknown id changes nothing
}

TEST(SQLiteStore, UnreadableTimesReadAsZero) {
  TempDir d;
  auto s = open(d);
  Raw raw(d.path());
  // Raw SQL is the way in for such texts, since the store formats times itself. The row must still
  // be readable, with the bad times as zero, rather than make GetRun fail.
  raw.exec(
      "INSERT INTO runs (id, job_id, started_at, finished_at, status) VALUES ('x', 'j', 'yesterday', "
      "'soon', 'failed')");
  auto got = s->GetRun(bg, "x");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(IsZero(got->started_at));
  EXPECT_TRUE(IsZero(got->finished_at));
}

TEST(SQLiteStore, OpenShortensOldLogsAndVacuumsALargeFile) {
  TempDir d;
  { auto s = open(d); }
  {
    Raw raw(d.path());
    // 60 rows of 200000 characters: about 12 MB, above the 8 MiB threshold.
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 60) "
        "INSERT INTO runs (id, job_id, started_at, status, log) SELECT 'r' || i, 'j', "
        "'2026-01-01T00:00:00Z', 'success', printf('%.*c', 80000, 'h') || printf('%.*c', 120000, 't') FROM "
        "n");
    raw.exec(
        "INSERT INTO runs (id, job_id, started_at, status, log) VALUES ('small', 'j', "
        "'2026-01-02T00:00:00Z', "
        "'success', 'short')");
  }
  auto before = fs::file_size(fs::path(d.path()) / "runs.db");
  // Guards the test's own setup: 8u << 20 is 8388608 bytes, and a smaller file would not reach the
  // VACUUM this test is about.
  ASSERT_GE(before, 8u << 20);
  auto s = open(d);
  Raw raw(d.path());
  // Shortening logs only moves pages to SQLite's free list and leaves the file as large as before.
  // An empty list and a smaller file together show that VACUUM ran.
  EXPECT_EQ(raw.rows("PRAGMA freelist_count"), std::vector<std::string>{"0"})
      << "VACUUM gives the freed pages back";
  EXPECT_LT(fs::file_size(fs::path(d.path()) / "runs.db"), before);
  // DISTINCT folds the 60 rows into one value, so a single row left at another length would fail
  // this. Opening cuts deeper than the write cap: 80 of marker and 120000 of tail, not 160000.
  EXPECT_EQ(raw.rows("SELECT DISTINCT length(CAST(log AS BLOB)) FROM runs WHERE id != 'small'"),
            std::vector<std::string>{"120080"});
  auto r = s->GetRun(bg, "r7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->log, std::string(kLogClippedMarker) + std::string(120000, 't'));
  EXPECT_EQ(s->GetRun(bg, "small")->log, "short");
}

TEST(SQLiteStore, OpenShortensWithoutVacuumWhenTheFileIsSmall) {
  TempDir d;
  { auto s = open(d); }
  {
    Raw raw(d.path());
    raw.exec(
        "INSERT INTO runs (id, job_id, started_at, status, log) VALUES ('r', 'j', '2026-01-01T00:00:00Z', "
        "'success', printf('%.*c', 170000, 'k'))");
  }
  auto s = open(d);
  Raw raw(d.path());
  // Going from 170000 to 120080 bytes frees about 12 pages of 4096 bytes. They stay on the free
  // list for later rows, which is how the test sees that no VACUUM ran.
  EXPECT_NE(raw.rows("PRAGMA freelist_count"), std::vector<std::string>{"0"}) << "no VACUUM below 8 MiB";
  EXPECT_EQ(s->GetRun(bg, "r")->log, std::string(kLogClippedMarker) + std::string(120000, 'k'));
}

TEST(SQLiteStore, SharedByThreads) {
  TempDir d;
  auto s = open(d);
  // Declared after the store, so even an early return joins the threads before the store they use
  // is destroyed.
  std::vector<std::jthread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        RunRecord r = run(fmt::format("t{}-{}", t, i), fmt::format("job{}", t),
                          at("2026-01-01T00:00:00Z") + std::chrono::seconds(i));
        if (!s->InsertRun(bg, r)) failures++;
        r.status = RunStatus::Success;
        // Each thread fills its logs with its own letter, so a row mixed up between threads would
        // differ from what was written.
        r.log = std::string(1000, char('a' + t));
        if (!s->UpdateRun(bg, r)) failures++;
        auto got = s->GetRun(bg, r.id);
        if (!got || got->log != r.log) failures++;
        if (!s->ListRecent(bg, 10)) failures++;
      }
    });
  }
  // Destroying a jthread joins it. Without this the count below could be read while threads are
  // still writing.
  ts.clear();
  EXPECT_EQ(failures, 0);
  auto all = s->ListRecent(bg, 1000);
  ASSERT_TRUE(all);
  // 4 threads with 25 runs each give 100 rows; the limit of 1000 is well above that, so it cannot
  // hide a surplus or a loss.
  EXPECT_EQ(all->size(), 100u);
}

TEST(SQLiteStore, WaitsForAnotherProcessHoldingTheWriteLock) {
  TempDir d;
  auto s = open(d);
  Raw other(d.path());
  // IMMEDIATE takes the write lock at once, before any row is changed. A plain BEGIN would take no
  // lock, and the insert would have nothing to wait for.
  other.exec("BEGIN IMMEDIATE");
  // Declared after the connection it uses, so it is joined before that connection closes. The
  // insert starts while the lock is held and must outlast the 300 ms instead of failing as busy.
  std::jthread release([&] {
    std::this_thread::sleep_for(300ms);
    other.exec("COMMIT");
  });
  auto st = s->InsertRun(bg, run("r", "j", at("2026-01-01T00:00:00Z")));
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(SQLiteStore, EndedContextAndClosedStore) {
  TempDir d;
  auto s = open(d);
  Context c = Context::Background().WithCancel();
  c.Cancel();
  auto st = s->InsertRun(c, run("r", "j", at("2026-01-01T00:00:00Z")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  ASSERT_TRUE(s->Close());
  // Closing twice is allowed and succeeds both times, so cleanup code need not track whether the
  // store was closed already.
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(s->ListRecent(bg, 1));
}

TEST(OpenSQLite, CreatesTheFolderAndFailsWhenItCannot) {
  TempDir d;
  std::string nested = d.path() + "/a/b/c";
  auto s = OpenSQLite(nested);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(fs::exists(nested + "/runs.db"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms(0700));
#endif

  std::string file = d.path() + "/plain";
  // A regular file stands where a parent folder would be needed, so no folder can be made below
  // it, whatever rights the user has.
  std::ofstream(file).put('x');
  EXPECT_FALSE(OpenSQLite(file + "/sub"));
}

#ifndef _WIN32
// The history is this user's alone whatever the umask: the folder made for it, the database, the journal
// SQLite keeps beside it in either mode, and the folder of the run locks.
TEST(OpenSQLite, EverythingItMakesIsPrivate) {
  TempDir d;
  // Under umask 022 new folders usually get 0755 and files 0644, so the 0700 and 0600 below can
  // only come from the store's own care.
  const mode_t old = ::umask(022);
  // The umask belongs to the whole process. Restoring it in a destructor covers the early returns
  // of ASSERT too, so later tests are not affected.
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{old};
  auto modeOf = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  const std::string dir = d.path() + "/data";
  auto s = OpenSQLite(dir);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(modeOf(dir), fs::perms(0700));
  EXPECT_EQ(modeOf(dir + "/runs.db"), fs::perms(0600));
  // run() sets the status to Running, and the lock folder checked next belongs to runs in that
  // state.
  ASSERT_TRUE(
      (*s)->InsertRun(bg, run("11111111-2222-3333-4444-555555555555", "j", at("2026-01-01T00:00:00Z"))));
  EXPECT_EQ(modeOf(dir + "/" + std::string(kRunningDir)), fs::perms(0700))
      << "the folder of a running run's lock";
  for (const auto& e : fs::directory_iterator(dir + "/" + std::string(kRunningDir))) {
    EXPECT_EQ(modeOf(e.path().string()), fs::perms(0600)) << e.path();
  }

  // A transaction under way keeps a journal; in WAL mode the log and the shared index are kept instead.
  Raw raw(dir);
  // The DELETE is needed as well as the lock: SQLite creates the rollback journal when the first
  // page is about to change. It gives the journal the database file's permissions, so a private
  // runs.db yields a private journal.
  raw.exec("BEGIN IMMEDIATE; DELETE FROM runs;");
  ASSERT_TRUE(fs::exists(dir + "/runs.db-journal"));
  EXPECT_EQ(modeOf(dir + "/runs.db-journal"), fs::perms(0600));
  // The rollback comes first because the switch to WAL cannot be made inside a transaction. The
  // last DELETE makes use of the new mode, and the two files stay while connections are open.
  raw.exec("ROLLBACK; PRAGMA journal_mode=WAL; DELETE FROM runs;");
  for (const char* f : {"/runs.db-wal", "/runs.db-shm"}) {
    ASSERT_TRUE(fs::exists(dir + f)) << f;
    EXPECT_EQ(modeOf(dir + f), fs::perms(0600)) << f;
  }
}

// A data folder and a history of ours that an earlier version left open to others are closed on opening;
// a folder above them is left as it is.
TEST(OpenSQLite, TightensWhatAnEarlierVersionLeftOpen) {
  TempDir d;
  const std::string dir = d.path() + "/data";
  fs::create_directories(dir);
  // Leaves an empty file, which SQLite accepts as a new database, so opening succeeds and only the
  // permissions are in question.
  std::ofstream(dir + "/runs.db").flush();
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir + "/runs.db", fs::perms(0664));
  fs::permissions(d.path(), fs::perms(0755));
  auto s = OpenSQLite(dir);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dir + "/runs.db").permissions() & fs::perms::all, fs::perms(0600));
  // The parent keeps its 0755: tightening stops at the data folder, since the folders above may be
  // shared with others.
  EXPECT_EQ(fs::status(d.path()).permissions() & fs::perms::all, fs::perms(0755));
}
#endif

TEST(OpenSQLite, EmptyFolderMeansTheDataFolder) {
  TempDir d;
  // The lambda limits the changed APPDATA to the call itself. The path must therefore be settled
  // while opening, because it is checked after the override has gone.
  auto s = [&] {
    testenv::ScopedEnv appdata("APPDATA", d.path());
    return OpenSQLite("");
  }();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(fs::path((*s)->Path()).lexically_normal(), (fs::path(d.path()) / "Tarnwell/runs.db").lexically_normal());
}

}  // namespace
}  // namespace tarnwell::history
