// The restore test that reads the .fbk while gbak writes it, in whole runs against the real Firebird.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "backup/engine.h"
#include "backup/restore_test.h"
#include "backup/table_counts.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "support/backup_fixture.h"

using namespace tarnwell;
using namespace tarnwell::backup;
using testenv::Env;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A gbak stand-in around the real one, given as a bash body run for a backup (-b) with $out the .fbk and
// $fifo a pipe the real gbak writes into; anything else is the real gbak.
std::string wrapGbak(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/bash\n"
                         "args=(\"$@\")\n"
                         "out=${args[-1]}\n"
                         "[[ \" $* \" == *\" -b \"* ]] || exec /usr/bin/gbak \"$@\"\n"
                         "fifo=$out.fifo\n"
                         "unset 'args[-1]'\n"
                      << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// What runs a backup through the pipe: `reader` turns the pipe into the .fbk.
std::string throughPipe(const std::string& reader) {
  return "rm -f \"$fifo\" && mkfifo \"$fifo\" || exit 98\n"
         "{ " +
         reader +
         "; } <\"$fifo\" >\"$out\" &\n"
         "/usr/bin/gbak \"${args[@]}\" \"$fifo\"\n"
         "rc=$?\n"
         "if [ $rc -ne 0 ]; then kill $! 2>/dev/null; wait $!; rm -f \"$fifo\"; exit $rc; fi\n"
         "wait $! || rc=99\n"
         "rm -f \"$fifo\"\n"
         "exit $rc\n";
}

// The processes whose command line holds every one of parts.
std::vector<int> processesWith(std::initializer_list<std::string_view> parts) {
  std::vector<int> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = platform::ReadFile((e.path() / "cmdline").string()).value_or("");
    bool all = !cmd.empty();
    for (auto p : parts) all = all && cmd.find(p) != std::string::npos;
    if (all) out.push_back(std::stoi(name));
  }
  return out;
}

// The folders in memory of this process's restore tests: their lock names this process.
std::vector<std::string> memoryFolders() {
  std::vector<std::string> out;
  auto memory = platform::MemoryFolder();
  if (!memory) return out;
  std::string prefix = "tarnwell-verify-" + std::to_string(platform::EffectiveUser()) + "-";
  std::string mine = "pid " + std::to_string(::getpid()) + " ";
  for (auto& e : fs::directory_iterator(*memory)) {
    if (!e.path().filename().string().starts_with(prefix)) continue;
    if (platform::ReadFile((e.path() / "lock").string()).value_or("").starts_with(mine))
      out.push_back(e.path());
  }
  return out;
}

bool alive(int pid) {
  // A reaped child is gone; one not yet reaped would still show as a zombie.
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

class StreamRestoreTest : public testenv::BackupStoreFixture {
 protected:
  std::string big;

  void SetUp() override {
    BackupStoreFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    big = testenv::BigDatabase();
    ASSERT_FALSE(big.empty()) << "could not make the big test database";
  }

  config::FilePtr bigJob(bool gzip) const {
    auto cfg = document();
    cfg->firebird_profiles[0].database = big;
    auto& job = cfg->backup_jobs[0];
    job.compress = gzip;
    job.post_verify = true;
    job.gbak_options.verbose = true;
    return cfg;
  }

  // The temporary databases of restore tests left in this user's working folder.
  std::vector<std::string> tempDatabases() const {
    std::vector<std::string> out;
    auto work = platform::WorkDir();
    if (!work || !fs::exists(*work + "/verify")) return out;
    for (auto& e : fs::directory_iterator(*work + "/verify")) out.push_back(e.path().string());
    return out;
  }

  // This test's restore tests running: their lock folder (FIREBIRD_LOCK) is under its folder, their
  // temporary database under it too or in memory.
  std::vector<int> restores() const {
    std::vector<int> out;
    for (int pid : processesWith({"gbak", "stdin", "tarnwell-verify-"})) {
      auto env = platform::ReadFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
      if (env.find("FIREBIRD_LOCK=" + dir.str()) != std::string::npos) out.push_back(pid);
    }
    return out;
  }

  std::vector<std::string> stagingFiles(std::string_view ending) const {
    std::vector<std::string> out;
    if (!fs::exists(staging)) return out;
    for (auto& e : fs::recursive_directory_iterator(staging)) {
      if (e.path().string().ends_with(ending)) out.push_back(e.path().string());
    }
    return out;
  }
};

std::vector<std::string> sectionLines(const std::string& log, const std::string& title) {
  std::vector<std::string> out;
  size_t at = log.find("--- " + title + " ---\n");
  if (at == std::string::npos) return out;
  std::istringstream in(log.substr(log.find('\n', at) + 1));
  for (std::string line; std::getline(in, line) && !line.starts_with("--- ");) out.push_back(line);
  return out;
}

bool hasLine(const std::vector<std::string>& lines, std::string_view start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

}  // namespace

// The restore beside the backup proves the .fbk as the one after it did: a sound backup passes with its
// counts per table matching the restore's; one damaged as it is written, or whose backup printed other
// counts than the restore put back, fails the run and leaves no copy and no temporary database.
TEST_F(StreamRestoreTest, JudgesTheBackupAsItIsWritten) {
  struct Case {
    const char* name;
    std::string gbakBody;  // empty: the real gbak
    bool gzip;
    history::RunStatus want;
    const char* logLine;             // in the restore test's section
    bool judgedAgainOnDisk = false;  // a restore failed in memory: the file restored again in staging
  } cases[] = {
      {"sound, gzip", "", true, history::RunStatus::Success, "tabelas conferidas: 1"},
      {"sound, plain .fbk", "", false, history::RunStatus::Success, "tabelas conferidas: 1"},
      // 64 KiB of random bytes 6 MB in, as the file is written.
      {"damaged mid-way",
       throughPipe("head -c 6000000; head -c 65536 >/dev/null; head -c 65536 /dev/urandom; cat"), true,
       history::RunStatus::FailedVerify, "erro: gbak verify failed: ", true},
      // The backup itself is sound, but it says it wrote one record more than it did.
      {"counts that differ",
       "/usr/bin/gbak \"$@\" 2>&1 | sed -u 's/^gbak:\\([0-9]*\\) records written/gbak:1\\1 records "
       "written/'\nexit ${PIPESTATUS[0]}\n",
       false, history::RunStatus::FailedVerify, "erro: contagens do restore diferem do backup: "},
  };
  // This machine has memory to spare for the small test database: the restore goes there.
  ASSERT_TRUE(platform::MemoryFolder()) << "no tmpfs at /dev/shm";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = bigJob(c.gzip);
    if (!c.gbakBody.empty())
      cfg->firebird_profiles[0].gbak_path = wrapGbak(dir.str() + "/gbak-wrap", c.gbakBody);
    auto out = runJob(cfg);
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->status, c.want) << out.record->log;
    auto lines = sectionLines(out.record->log, "gbak verify (restore temporário)");
    EXPECT_TRUE(hasLine(lines, "modo: durante o backup")) << out.record->log;
    EXPECT_TRUE(hasLine(lines, "duração do restore: ")) << out.record->log;
    EXPECT_TRUE(hasLine(lines, c.logLine)) << out.record->log;
    EXPECT_TRUE(hasLine(lines, "banco temporário: memória (tmpfs /dev/shm, ")) << out.record->log;
    EXPECT_TRUE(hasLine(lines, "gbak:created database /dev/shm/tarnwell-verify-")) << out.record->log;
    EXPECT_EQ(hasLine(lines, "restore em memória falhou ("), c.judgedAgainOnDisk) << out.record->log;
    EXPECT_EQ(hasLine(lines, "banco temporário: pasta de staging (o restore em memória falhou)"),
              c.judgedAgainOnDisk)
        << out.record->log;
    // The restore's own lines are in its section, not in the backup's.
    EXPECT_TRUE(hasLine(lines, "gbak:restoring data for table CHUNKS") ||
                hasLine(lines, "gbak: restoring data for table CHUNKS"))
        << out.record->log;
    EXPECT_FALSE(hasLine(sectionLines(out.record->log, "gbak backup"), "gbak:restoring")) << out.record->log;
    if (c.want == history::RunStatus::Success) {
      ASSERT_EQ(storedFiles().size(), 1u);
      auto tables = ParseTablesJSON(out.record->tables);
      ASSERT_TRUE(tables);
      EXPECT_EQ(*tables, (TableMap{{"CHUNKS", 1700}}));
      fs::remove_all(dest);
      fs::create_directories(dest);
    } else {
      EXPECT_EQ(storedFiles(), std::vector<fs::path>{});
      EXPECT_EQ(stagingFiles(".gz"), std::vector<std::string>{});
    }
    EXPECT_EQ(tempDatabases(), std::vector<std::string>{});
    EXPECT_EQ(memoryFolders(), std::vector<std::string>{});
    EXPECT_EQ(restores(), std::vector<int>{});
  }
}

// A backup that ends half-way, killed or cancelled, stops the restore reading it at once: no restore is
// left running or waiting for more, and neither its temporary database, nor an archive in staging, nor a
// copy at the destination stays behind.
TEST_F(StreamRestoreTest, ABackupEndedMidWayStopsItsRestore) {
  enum class End { Kill, Cancel };
  struct Case {
    const char* name;
    End end;
    history::RunStatus want;
  } cases[] = {
      {"the backup's gbak killed", End::Kill, history::RunStatus::FailedGbak},
      {"the run cancelled", End::Cancel, history::RunStatus::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = bigJob(true);
    // The backup stops 6 MB in until the test lets it go on, which it never does: it ends there.
    std::string gate = dir.str() + "/gate";
    cfg->firebird_profiles[0].gbak_path =
        wrapGbak(dir.str() + "/gbak-pausing",
                 throughPipe("head -c 6000000; while [ ! -e '" + gate + "' ]; do sleep 0.05; done; cat"));
    Context ctx = Context::Background().WithCancel();
    std::atomic<int> restorePid{0};
    std::atomic<bool> ended{false}, inMemory{false};
    std::jthread ender([&](std::stop_token stop) {
      // Both halves running: the .fbk is 6 MB long and the restore reads it.
      while (!stop.stop_requested()) {
        auto running = restores();
        auto fbks = stagingFiles(".fbk");
        std::error_code ec;
        bool paused = !fbks.empty() && fs::file_size(fbks.front(), ec) >= 6000000 && !ec;
        if (running.size() == 1 && paused) {
          restorePid = running.front();
          inMemory = memoryFolders().size() == 1;
          if (c.end == End::Cancel) {
            ctx.Cancel();
          } else {
            // The real gbak writing into the pipe, not its wrapper.
            for (int pid : processesWith({"/usr/bin/gbak", "-b", staging, ".fbk.fifo"})) ::kill(pid, SIGKILL);
          }
          ended = true;
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    // Stopped at once: already gone when the run writes its result, not only once the run is over.
    std::atomic<bool> restoreAtResult{false};
    auto live = [&](LiveStatus s) {
      if (restorePid && s.log.find("--- resultado ---") != std::string::npos && alive(restorePid)) {
        restoreAtResult = true;
      }
    };
    auto out = runJob(cfg, "daily", nullptr, live, ctx);
    ender.request_stop();
    ender.join();
    ASSERT_TRUE(ended) << "the backup and its restore were never seen running together";
    EXPECT_TRUE(inMemory) << "the restore's database was not in memory";
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->status, c.want) << out.record->log;
    EXPECT_FALSE(restoreAtResult) << "the restore of a failed backup ran on until the run ended";
    EXPECT_FALSE(alive(restorePid)) << "the restore of a failed backup is still running";
    EXPECT_EQ(restores(), std::vector<int>{});
    EXPECT_EQ(tempDatabases(), std::vector<std::string>{});
    EXPECT_EQ(memoryFolders(), std::vector<std::string>{});
    EXPECT_EQ(stagingFiles(".gz"), std::vector<std::string>{});
    EXPECT_EQ(storedFiles(), std::vector<fs::path>{});
    EXPECT_EQ(out.record->log.find("resultado: OK"), std::string::npos) << out.record->log;
    EXPECT_EQ(out.record->log.find("--- gbak verify"), std::string::npos) << out.record->log;
  }
}

// What a backup wrote against what its restore put back, as gbak's verbose lines give them.
TEST(CompareTables, DifferencesPerTable) {
  struct Case {
    const char* name;
    TableMap written, restored;
    std::vector<std::string> want;
  } cases[] = {
      {"the same", {{"A", 3}, {"B", 1}}, {{"A", 3}, {"B", 1}}, {}},
      // gbak -c prints no data line for a table without records.
      {"an empty table", {{"A", 3}, {"E", 0}}, {{"A", 3}}, {}},
      {"a record short", {{"A", 3}}, {{"A", 2}}, {"A: 3 registro(s) na cópia, 2 restaurado(s)"}},
      {"a table lost",
       {{"A", 3}, {"B", 1}},
       {{"A", 3}},
       {"B: 1 registro(s) na cópia, tabela ausente na restauração"}},
      {"a table more",
       {{"A", 3}},
       {{"A", 3}, {"C", 2}},
       {"C: 2 registro(s) restaurado(s), tabela ausente na cópia"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareTables(c.written, c.restored), c.want) << c.name;
  }
}

// A folder in memory left by a restore test whose process died (its lock free) goes with the next test;
// the test's own folder is private while it runs and gone after it.
TEST_F(StreamRestoreTest, MemoryLeftByADeadProcessIsRemoved) {
  auto memory = platform::MemoryFolder();
  ASSERT_TRUE(memory) << "no tmpfs at /dev/shm";
  std::string stale = *memory + "/tarnwell-verify-" + std::to_string(platform::EffectiveUser()) + "-left" +
                      std::to_string(::getpid());
  ASSERT_TRUE(platform::MakePrivateDir(stale));
  std::ofstream(stale + "/tarnwell-verify-1.fdb") << "a copy of someone's data";
  std::ofstream(stale + "/lock") << "pid 1 (teste de restauração)";
  auto cfg = bigJob(false);
  std::optional<platform::FileInfo> during, database;
  // The last look at the database before it went: the data restored by then.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& f : memoryFolders()) {
        if (auto i = platform::Info(f); i && !during) during = *i;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(f, ec)) {
          auto i = platform::Info(e.path().string());
          if (i && e.path().extension() == ".fdb" && i->size > 0) database = *i;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto out = runJob(cfg);
  watcher.request_stop();
  watcher.join();
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, history::RunStatus::Success) << out.record->log;
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_TRUE(during) << "the restore's folder in memory was never seen";
  EXPECT_TRUE(during->is_dir);
  EXPECT_EQ(during->perms & 0777, 0700u);
  ASSERT_TRUE(database) << "the restore's database in memory was never seen";
  EXPECT_EQ(database->perms & 0777, 0600u);
  EXPECT_EQ(memoryFolders(), std::vector<std::string>{});
}

// Memory only when the restored database fits there with room to spare, in both the folder held in
// memory and the memory the system can still give; else the staging folder, and the log says why.
TEST(ChooseRestoreMedium, MemoryOnlyWithRoomToSpare) {
  constexpr std::uint64_t MiB = 1 << 20, GiB = 1ull << 30;
  // 400 MiB expected needs 400 + 200 + 256 MiB.
  constexpr std::uint64_t need = 856 * MiB;
  struct Case {
    const char* name;
    const char* memoryDir;  // none: nullptr
    std::optional<std::uint64_t> free, available;
    std::optional<std::int64_t> expected;
    bool memory;
    const char* why;
  } cases[] = {
      {"room in both", "/dev/shm", 20 * GiB, 12 * GiB, 400 * MiB, true,
       "banco temporário: memória (tmpfs /dev/shm, 12,0 GB livres para ~400,0 MB)"},
      {"exactly enough", "/dev/shm", need, need, 400 * MiB, true,
       "banco temporário: memória (tmpfs /dev/shm, 856,0 MB livres para ~400,0 MB)"},
      {"a byte short in the folder", "/dev/shm", need - 1, 12 * GiB, 400 * MiB, false,
       "banco temporário: pasta de staging (memória livre insuficiente: 12,0 GB disponíveis e 856,0 MB "
       "livres em "
       "/dev/shm para ~400,0 MB)"},
      {"the system short of memory", "/dev/shm", 20 * GiB, 700 * MiB, 400 * MiB, false,
       "banco temporário: pasta de staging (memória livre insuficiente: 700,0 MB disponíveis e 20,0 GB "
       "livres em "
       "/dev/shm para ~400,0 MB)"},
      {"a database larger than memory", "/dev/shm", 12 * GiB, 12 * GiB, std::int64_t(30 * GiB), false,
       "banco temporário: pasta de staging (memória livre insuficiente: 12,0 GB disponíveis e 12,0 GB livres "
       "em "
       "/dev/shm para ~30,0 GB)"},
      {"no folder in memory (Windows)", nullptr, std::nullopt, 12 * GiB, 400 * MiB, false,
       "banco temporário: pasta de staging (sem pasta em memória neste sistema)"},
      {"size unknown", "/dev/shm", 20 * GiB, 12 * GiB, std::nullopt, false,
       "banco temporário: pasta de staging (tamanho do banco restaurado desconhecido)"},
      {"free memory unknown", "/dev/shm", 20 * GiB, std::nullopt, 400 * MiB, false,
       "banco temporário: pasta de staging (memória livre desconhecida)"},
  };
  for (const auto& c : cases) {
    MediumFacts f;
    if (c.memoryDir) f.memoryDir = c.memoryDir;
    f.memoryFree = c.free;
    f.memoryAvailable = c.available;
    f.expected = c.expected;
    auto got = ChooseRestoreMedium(f);
    EXPECT_EQ(got.memory, c.memory) << c.name;
    EXPECT_EQ(got.why, c.why) << c.name;
  }
}

// The size a restore is expected to reach: the live database's file when it is on this machine, else twice
// the finished .fbk, else unknown.
TEST(ExpectedRestoreSize, LiveDatabaseElseTwiceTheBackup) {
  auto dir = fs::temp_directory_path() / ("tarnwell-expected-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string live = (dir / "live.fdb").string();
  std::ofstream(live) << std::string(5000, 'x');
  struct Case {
    const char* name;
    std::string host, database;
    std::optional<std::int64_t> fbk, want;
  } cases[] = {
      {"the live database here", "localhost", live, 3000, 5000},
      {"here, before the .fbk exists", "127.0.0.1", live, std::nullopt, 5000},
      {"a database on another machine", "192.0.2.1", live, 3000, 6000},
      {"an alias, not a file", "localhost", "employee", 3000, 6000},
      {"nothing known", "192.0.2.1", live, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    config::FirebirdProfile p;
    p.host = c.host;
    p.database = c.database;
    EXPECT_EQ(ExpectedRestoreSize(p, c.fbk), c.want) << c.name;
  }
  fs::remove_all(dir);
}
