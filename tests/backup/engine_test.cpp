#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/backup_fixture.h"
#include "backup/engine.h"
#include "backup/route.h"
#include "history/sqlite_store.h"
#include "platform/account.h"
#include "platform/file.h"
#include "backup/table_counts.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "storage/manifest.h"
#include "storage/s3.h"
#include "restore/recheck.h"
#include "backup/internal.h"
#include "backup/retention_preview.h"
#include "storage/retention.h"

using namespace tarnwell;
using namespace tarnwell::backup;
using testenv::Env;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A folder the database server's account can pass through, for the runs it writes itself.
struct ServerReachable {
  std::string path;
  ServerReachable() {
    // mkdtemp fills in the name within this string's own buffer and makes the folder 0700. The
    // chmod that follows opens it, because the database server runs under another account and has
    // to pass through.
    std::string t = "/var/tmp/tarnwell-route-XXXXXX";
    path = ::mkdtemp(t.data());
    ::chmod(path.c_str(), 0755);
  }
  ~ServerReachable() { fs::remove_all(path); }
};

class EngineTest : public testenv::BackupStoreFixture {
 protected:
  // In the returned outcome, err tests true when the run succeeded and holds the error otherwise,
  // so ASSERT_TRUE(out.err) means "no error". The record is separate: a failed run has one, a job
  // that could not start has none. Passing cfg as an lvalue leaves the caller its own handle, so a
  // test can edit the same document and run it again.
  RunOutcome run(config::FilePtr cfg, const std::string& job = "daily", ProgressFunc progress = nullptr,
                 LiveUpdateFunc live = nullptr, const Context& ctx = Context::Background()) {
    return runJob(std::move(cfg), job, std::move(progress), std::move(live), ctx);
  }
  // The gbak children still running for this test's staging folder.
  int gbakChildren() const {
    // Entries of /proc that are not processes have no cmdline below them and read as empty, as
    // does a process that has ended but was not yet reaped. Neither is counted.
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
      // A process may end while it is read (ESRCH): it is no gbak of ours then.
      std::string cmd = platform::ReadFile((e.path() / "cmdline").string()).value_or("");
      // The arguments in cmdline are separated by NUL bytes, which std::string::find passes over.
      // The staging path must match too, or a gbak started by another test process on the same
      // machine would be counted.
      if (cmd.find("gbak") != std::string::npos && cmd.find(staging) != std::string::npos) ++n;
    }
    return n;
  }

  // A gbak that runs the real one and, for a backup, replaces 64 KiB of the .fbk (the last argument) with
  // random bytes 6 MB in, as they are written: whoever reads the file while it grows sees the damage too,
  // and the restore test fails on it.
  std::string damagingGbak() const {
    // The script swaps the output file for a named pipe and lets a background reader copy it to
    // the real file. The reader passes 6,000,000 bytes, drops the next 65,536 and writes as many
    // random ones in their place, so a 10,000,000 byte backup keeps its size and differs only from
    // byte 6,000,000 to 6,065,535. Calls without -b, such as a restore, go straight to the real
    // gbak. Exit code 98 means that the pipe could not be made and 99 that the reader failed;
    // otherwise gbak's own code is passed on.
    std::string path = dir.str() + "/damaging-gbak";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << R"(#!/bin/bash
args=("$@")
out=${args[-1]}
[[ " $* " == *" -b "* ]] || exec /usr/bin/gbak "$@"
fifo=$out.fifo
rm -f "$fifo" && mkfifo "$fifo" || exit 98
{ head -c 6000000; head -c 65536 >/dev/null; head -c 65536 /dev/urandom; cat; } <"$fifo" >"$out" &
unset 'args[-1]'
/usr/bin/gbak "${args[@]}" "$fifo"
rc=$?
# A gbak that failed before opening the pipe leaves the reader waiting for it.
if [ $rc -ne 0 ]; then kill $! 2>/dev/null; wait $!; exit $rc; fi
wait $! || rc=99
rm -f "$fifo"
exit $rc
)";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The S3 test server as the job's destination, under a prefix of this process's own.
  void useS3(config::File& f) const {
    f.cloud_profiles = {testenv::TestS3Profile("engine-" + std::to_string(::getpid()))};
    f.backup_jobs[0].cloud_profile_id = "s3";
  }

  // Debian's AWS CLI against the S3 test server, as an independent client.
  Result<process::Output> aws(std::vector<std::string> args) const { return testenv::AwsCli(std::move(args)); }
};

// The lines of the log's section titled title, up to the next section.
std::vector<std::string> sectionLines(const std::string& log, const std::string& title) {
  // For the log "--- a ---\nx\ny\n--- b ---\nz\n", the title "a" gives {"x", "y"}. A missing
  // section and an empty one both give an empty vector, so a caller that needs the section has to
  // check for that.
  std::vector<std::string> out;
  size_t at = log.find("--- " + title + " ---\n");
  if (at == std::string::npos) return out;
  // The text searched for ends in a newline, so this second find always succeeds and the stream
  // starts on the line after the title.
  std::istringstream in(log.substr(log.find('\n', at) + 1));
  // The line that ends the loop is the next section's title and is not kept. A content line
  // starting with "--- " would end the section early too.
  for (std::string line; std::getline(in, line) && !line.starts_with("--- ");) out.push_back(line);
  return out;
}

}  // namespace

TEST_F(EngineTest, GzipToFolderWithActionsVerifyAndRetention) {
  auto cfg = document();
  std::string envFile = dir.str() + "/post-env.txt";
  auto& job = cfg->backup_jobs[0];
  job.compress = true;
  job.post_verify = true;
  job.retention_count = 2;
  job.gbak_options.verbose = true;
  job.pre_actions = {{.id = "p1", .type = "command", .enabled = true, .label = "Prepara",
                      .command = "echo pre:$TARNWELL_STATUS:$TARNWELL_REMOTE_KEY"}};
  job.post_actions = {{.id = "p2", .type = "command", .enabled = true,
                       .command = "env | grep ^TARNWELL_ | sort > " + envFile}};
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    if (i) std::this_thread::sleep_for(1100ms);  // the key and staging names have one-second stamps
    auto out = run(cfg);
    ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Success);
    EXPECT_EQ(out.record->error, "");
    EXPECT_TRUE(out.record->remote_key.ends_with(".fbk.gz")) << out.record->remote_key;
    keys.push_back(out.record->remote_key);
    const std::string& log = out.record->log;
    for (const char* want : {"--- configuração ---", "formato: gzip (.fbk.gz)", "--- pré-backup (1 ação(ões)) ---",
                             "pre:running:", "--- gbak backup ---", "gbak:closing file", "resultado: OK",
                             "--- compressão ---", "compactado durante o gbak", "--- retenção no destino ---",
                             "status: success", "memória do processo (pico): ",
                             "--- pós-backup (1 ação(ões)) ---"}) {
      EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    }
    EXPECT_EQ(log.find(Env("TARNWELL_TEST_FB_PASSWORD")), std::string::npos);
  }
  // Retention kept the two newest, each with its manifest; the staging folder is gone.
  auto files = storedFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].string(), dest + "/" + keys[1]);
  EXPECT_EQ(files[1].string(), dest + "/" + keys[2]);
  EXPECT_FALSE(fs::exists(staging + "/daily"));
  EXPECT_FALSE(fs::exists(dest + "/" + storage::ManifestKey(keys[0])));
  EXPECT_TRUE(fs::exists(dest + "/" + storage::ManifestKey(keys[1])));

  // The newest copy's manifest describes it, from this run's own record, and holds no secret.
  {
    auto text = platform::ReadFile(dest + "/" + storage::ManifestKey(keys[2]));
    ASSERT_TRUE(text);
    auto m = storage::ParseManifest(*text);
    ASSERT_TRUE(m) << m.error().Text() << "\n" << *text;
    auto newest = store->ListRuns(Context::Background(), "daily", 1);
    ASSERT_TRUE(newest && newest->size() == 1u);
    const auto& r = newest->front();
    EXPECT_EQ(m->run_id, r.id);
    EXPECT_EQ(m->job_id, "daily");
    EXPECT_EQ(m->key, keys[2]);
    EXPECT_EQ(m->sha256, r.sha256);
    EXPECT_EQ(m->stored_size, int64_t(fs::file_size(files[1])));
    EXPECT_EQ(m->archive, "gzip");
    EXPECT_EQ(m->restore_test, "ok");
    EXPECT_EQ(m->host, platform::HostName());
    EXPECT_EQ(m->db_path, Env("TARNWELL_TEST_FB_DATABASE"));
    EXPECT_GT(m->fbk_size, m->stored_size / 2);
    auto tables = ParseTablesJSON(r.tables);
    ASSERT_TRUE(tables);
    EXPECT_FALSE(tables->empty());
    EXPECT_EQ(m->tables, *tables);
    EXPECT_EQ(text->find(Env("TARNWELL_TEST_FB_PASSWORD")), std::string::npos);
    EXPECT_EQ(text->find(Env("TARNWELL_TEST_FB_USER")), std::string::npos);
    auto full = store->GetRun(Context::Background(), r.id);
    ASSERT_TRUE(full);
    EXPECT_EQ(sectionLines(full->log, "manifesto"), std::vector<std::string>{"gravado: " + storage::ManifestKey(keys[2])})
        << full->log;
  }

  // The archive is standard gzip and holds a .fbk that gbak restores.
  auto t = process::Run(Context::Background(), {.path = "gzip", .args = {"-t", files[1].string()}});
  EXPECT_TRUE(t) << (t ? "" : t.error().Text());
  auto unpacked = DecompressGzipToTemp(files[1].string());
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(restores(*unpacked)) << "restore of " << *unpacked;
  fs::remove(*unpacked);

  // The post-action saw the outcome.
  std::string env = *platform::ReadFile(envFile);
  EXPECT_NE(env.find("TARNWELL_STATUS=success\n"), std::string::npos) << env;
  EXPECT_NE(env.find("TARNWELL_REMOTE_KEY=" + keys[2] + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("TARNWELL_JOB_NAME=Diário\n"), std::string::npos) << env;

  auto runs = store->ListRuns(Context::Background(), "daily", 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  // The run whose copy retention deleted says so; the two kept do not.
  EXPECT_FALSE(history::IsZero((*runs)[2].copy_removed_at));
  EXPECT_EQ((*runs)[2].remote_key, keys[0]);
  EXPECT_TRUE(history::IsZero((*runs)[1].copy_removed_at));
  EXPECT_TRUE(history::IsZero((*runs)[0].copy_removed_at));
  for (const auto& r : *runs) {
    EXPECT_EQ(r.status, tarnwell::history::RunStatus::Success);
    auto full = store->GetRun(Context::Background(), r.id);
    ASSERT_TRUE(full);
    EXPECT_NE(full->log.find("status: success"), std::string::npos);
    EXPECT_NE(full->log.find("--- pós-backup"), std::string::npos);  // the closing step's update
  }

  // The re-check of the newest run passes, and fails once the stored copy is gone.
  auto rec = store->GetRun(Context::Background(), (*runs)[0].id);
  EXPECT_TRUE(restore::Recheck(Context::Background(), *cfg, *rec, SystemClock()));
  fs::remove(files[1]);
  auto gone = restore::Recheck(Context::Background(), *cfg, *rec, SystemClock());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("a cópia guardada não está mais no destino")) << gone.error().Text();
}

// The run reads the time from the engine's clock: its record, its staging name and its key.
TEST_F(EngineTest, TheRunsTimesComeFromItsClock) {
  auto at = *ParseRFC3339("2031-02-03T04:05:06Z");
  auto clock = std::make_shared<FakeClock>(at);
  tarnwell::testing::MemoryDestination stored;
  Engine e;
  e.Config = document();
  e.Store = store;
  e.Time = clock;
  e.OpenDestination = [stored](const Context&, const config::CloudProfile&) {
    return Result<std::unique_ptr<storage::Destination>>(std::make_unique<tarnwell::testing::MemoryDestination>(stored));
  };
  auto out = e.RunJob(Context::Background(), "daily");
  ASSERT_TRUE(out.err) << out.err.error().Text();
  EXPECT_EQ(out.record->started_at, at);
  EXPECT_EQ(out.record->finished_at, at);
  std::string stamp = FormatStamp(at, LocalZone());
  EXPECT_NE(out.record->remote_key.find(stamp), std::string::npos) << out.record->remote_key << " " << stamp;
  EXPECT_TRUE(stored.Objects().contains(out.record->remote_key)) << out.record->remote_key;
  EXPECT_NE(fs::path(out.record->local_path).filename().string().find(stamp), std::string::npos)
      << out.record->local_path;
}

TEST_F(EngineTest, FailuresEndWithTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(config::File&)> setup;
    const char* status;
    const char* errorPrefix;
  } cases[] = {
      {"wrong password",
       [this](config::File&) { ASSERT_TRUE(secrets::Set("fb/demo/password", "errada")); },
       "failed_gbak", "Falha no gbak — Não foi possível autenticar no Firebird."},
      {"destination not writable",
       [this](config::File& f) {
         std::string notAFolder = dir.str() + "/file";
         std::ofstream(notAFolder) << "x";
         f.cloud_profiles[0].base_path = notAFolder;
       },
       "failed_upload", ""},
      {"pre-action fails",
       [](config::File& f) {
         f.backup_jobs[0].pre_actions = {{.id = "x", .type = "command", .enabled = true, .label = "Parar ERP",
                                          .command = "exit 3"}};
       },
       "failed", "pré-backup: Parar ERP: exit status 3"},
      {"bad template",
       [](config::File& f) { f.backup_jobs[0].path_template = "{nope}/x.fbk"; },
       "failed", "unresolved placeholders in path: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(secrets::Set("fb/demo/password", Env("TARNWELL_TEST_FB_PASSWORD")));
    auto cfg = document();
    c.setup(*cfg);
    auto out = run(cfg);
    ASSERT_FALSE(out.err) << c.name;
    ASSERT_TRUE(out.record) << c.name;
    EXPECT_EQ(history::StatusText(out.record->status), c.status) << c.name << ": " << out.err.error().Text();
    EXPECT_TRUE(out.err.error().Text().starts_with(c.errorPrefix)) << c.name << ": " << out.err.error().Text();
    EXPECT_EQ(out.record->error, out.err.error().Text()) << c.name;
    auto stored = store->GetRun(Context::Background(), out.record->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(history::StatusText(stored->status), c.status);
    EXPECT_FALSE(history::IsZero(stored->finished_at));
  }
}

TEST_F(EngineTest, JobsThatCannotStartLeaveNoRecord) {
  auto cfg = document();
  cfg->backup_jobs[0].enabled = false;
  auto off = run(cfg);
  EXPECT_FALSE(off.record);
  EXPECT_EQ(off.err.error().Text(), "job daily is disabled");

  cfg = document();
  cfg->backup_jobs[0].archive_password_ref = "job/daily/archive_password";
  auto noPw = run(cfg);
  EXPECT_FALSE(noPw.record);
  EXPECT_EQ(noPw.err.error().Text(),
            "senha do arquivo compactado: keyring get \"job/daily/archive_password\": secret not found in keyring");
  EXPECT_EQ(run(cfg, "nope").err.error().Text(), "job \"nope\" não encontrado");
  EXPECT_TRUE(store->ListRecent(Context::Background(), 0)->empty());
}

TEST_F(EngineTest, ZipWhenThereIsAnArchivePasswordAndPostActionErrorsOnlyWarn) {
  auto cfg = document();
  auto& job = cfg->backup_jobs[0];
  job.compress = false;
  job.archive_password_ref = "job/daily/archive_password";
  job.post_actions = {{.id = "x", .type = "command", .enabled = true, .label = "Avisar", .command = "exit 9"}};
  ASSERT_TRUE(secrets::Set(job.archive_password_ref, "zip-senha"));
  memory.emplace();  // what is stored is the point here, not where
  auto out = run(cfg);
  ASSERT_TRUE(out.err) << out.err.error().Text();
  EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Success);
  EXPECT_EQ(out.record->error, "pós-backup: Avisar: exit status 9");
  EXPECT_NE(out.record->log.find("compress: true"), std::string::npos);
  EXPECT_NE(out.record->log.find("formato: zip AES-256 com senha (.fbk.zip)"), std::string::npos);
  EXPECT_NE(out.record->log.find("aviso pós-backup: Avisar: exit status 9"), std::string::npos);
  auto objects = memory->Objects();
  // The copy, and its manifest beside it.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects.begin()->first, out.record->remote_key);
  EXPECT_EQ(std::next(objects.begin())->first, storage::ManifestKey(out.record->remote_key));
  std::string zip = dir.str() + "/stored.fbk.zip";
  std::ofstream(zip, std::ios::binary) << objects.begin()->second;
  auto fbk = DecompressZipAESToTemp(zip, "zip-senha");
  ASSERT_TRUE(fbk);
  EXPECT_TRUE(restores(*fbk));
}

TEST_F(EngineTest, CancelDuringGbakKillsItAndFailsTheRun) {
  auto cfg = document();
  cfg->backup_jobs[0].gbak_options.verbose = true;
  cfg->backup_jobs[0].compress = true;  // the gzip following gbak stops with it
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> sawGbak{false};
  auto out = run(
      cfg, "daily",
      [&](const std::string& stage, int pct, const std::string&) {
        if (stage == "gbak" && pct == 25 && !sawGbak.exchange(true)) ctx.Cancel();
      },
      nullptr, ctx);
  ASSERT_TRUE(sawGbak);
  ASSERT_FALSE(out.err);
  // Recorded as what it was, not as a fault of the server.
  EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Cancelled) << out.err.error().Text();
  EXPECT_EQ(out.record->error, kCancelledByUser);
  EXPECT_EQ(out.err.error().Text(), kCancelledByUser);
  EXPECT_NE(out.record->log.find("interrompido em: "), std::string::npos) << out.record->log;
  EXPECT_EQ(gbakChildren(), 0);
  // After a failure the staging files stay for a retry, but no half-made archive.
  EXPECT_TRUE(fs::exists(staging + "/daily"));
  for (const auto& e : fs::recursive_directory_iterator(staging)) {
    EXPECT_FALSE(e.path().string().ends_with(".gz")) << e.path();
  }
}

// A pre-action that stopped something is undone by the post-actions even when the run is cancelled while
// the pre-action still waits; without pre-actions run, a cancel skips the post-actions.
TEST_F(EngineTest, CancelDuringAPreActionRunsThePostActions) {
  std::string marker = dir.str() + "/post-ran.txt";
  struct Case {
    std::string name;
    bool withPre;
    bool postRuns;
  } cases[] = {{"pre-action waiting", true, true}, {"no pre-action", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    auto cfg = document();
    auto& job = cfg->backup_jobs[0];
    job.gbak_options.verbose = true;
    if (c.withPre) job.pre_actions = {{.id = "p1", .type = "command", .enabled = true, .command = "sleep 30"}};
    job.post_actions = {{.id = "p2", .type = "command", .enabled = true,
                         .command = "echo \"$TARNWELL_STATUS\" > " + marker}};
    memory.emplace();
    Context ctx = Context::Background().WithCancel();
    auto out = run(
        cfg, "daily",
        [&](const std::string& stage, int pct, const std::string&) {
          if (stage == "pre") {  // while the pre-action waits
            std::thread([ctx] {
              std::this_thread::sleep_for(300ms);
              ctx.Cancel();
            }).detach();
          } else if (stage == "gbak" && pct == 25) {
            ctx.Cancel();
          }
        },
        nullptr, ctx);
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Cancelled);
    EXPECT_EQ(out.record->error, kCancelledByUser);
    auto stored = store->GetRun(Context::Background(), out.record->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->error, kCancelledByUser);
    EXPECT_TRUE(memory->Objects().empty()) << "a cancelled run stored a copy";
    EXPECT_EQ(fs::exists(marker), c.postRuns) << out.record->log;
    if (c.postRuns) {
      EXPECT_EQ(platform::ReadFile(marker).value_or(""), "failed\n");
      EXPECT_NE(out.record->log.find("backup cancelado: ações pós-backup executadas mesmo assim"), std::string::npos)
          << out.record->log;
    } else {
      EXPECT_NE(out.record->log.find("não executadas: backup cancelado"), std::string::npos) << out.record->log;
    }
  }
}

// What a failed run leaves in staging is a full copy of the database: this user's alone.
TEST_F(EngineTest, StagingIsPrivate) {
  auto cfg = document();
  cfg->app.staging_dir.clear();  // the default: the user's working folder
  cfg->cloud_profiles[0].base_path = dir.str() + "/not-a-folder";
  std::ofstream(dir.str() + "/not-a-folder") << "x";
  ::umask(022);
  auto out = run(cfg);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::FailedUpload) << out.record->log;
  std::string kept = out.record->local_path;
  ASSERT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(kept.starts_with(dir.str() + "/cache/Tarnwell/staging/daily/")) << kept;
  auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(kept), fs::perms::owner_read | fs::perms::owner_write);
  for (std::string d : {dir.str() + "/cache/Tarnwell", dir.str() + "/cache/Tarnwell/staging",
                        fs::path(kept).parent_path().string()}) {
    EXPECT_EQ(mode(d), fs::perms::owner_all) << d;
  }

  // Two runs in the same second never share a staging name.
  auto a = StagingPath("", "daily", ArchiveKind::ArchiveNone, SystemClock()->Now(), "aaaaaaaa");
  auto b = StagingPath("", "daily", ArchiveKind::ArchiveNone, SystemClock()->Now(), "bbbbbbbb");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  // A job folder that another user owns is refused, not written into.
  if (::geteuid() == 0) {
    std::string other = dir.str() + "/cache/Tarnwell/staging/other";
    fs::create_directories(other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    auto p = StagingPath("", "other", ArchiveKind::ArchiveNone, SystemClock()->Now(), "x");
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Text().find("pertence a outro usuário"), std::string::npos) << p.error().Text();
  }
}

// With a staging folder of the user's choosing, what gbak writes is never open to others, not even while
// it writes: the folder keeps the mode the user gave it, the job's folder is private, and gbak writes under
// a umask of 077 whatever the program's own.
TEST_F(EngineTest, ChosenStagingStaysClosedWhileGbakWrites) {
  const std::string chosen = dir.str() + "/staging escolhida";
  fs::create_directories(chosen);
  ASSERT_EQ(::chmod(chosen.c_str(), 0750), 0);
  const std::string seen = dir.str() + "/seen.txt", gbak = dir.str() + "/watching-gbak";
  std::ofstream(gbak) << "#!/bin/bash\nout=${@: -1}\n/usr/bin/gbak \"$@\"\nrc=$?\n"
                      << "[[ \" $* \" == *\" -b \"* ]] && stat -c '%a' \"$out\" \"$(dirname \"$out\")\" >>'" << seen
                      << "'\nexit $rc\n";
  fs::permissions(gbak, fs::perms::owner_all);
  for (bool compress : {true, false}) {
    fs::remove(seen);
    auto cfg = document();
    cfg->app.staging_dir = chosen;
    cfg->firebird_profiles[0].gbak_path = gbak;
    cfg->backup_jobs[0].compress = compress;
    ::umask(022);
    auto out = run(cfg);
    ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
    std::ifstream in(seen);
    std::string fileMode, folderMode;
    in >> fileMode >> folderMode;
    EXPECT_EQ(fileMode, "600") << "the .fbk while gbak wrote it (compress " << compress << ")";
    EXPECT_EQ(folderMode, "700") << "the job's staging folder while gbak wrote (compress " << compress << ")";
    EXPECT_EQ(fs::status(chosen).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
        << "the folder the user chose keeps its mode";
  }
}

// A gbak that ends well having written nothing (or something that is not a backup) fails the run as a
// gbak failure, over the network and through the server's service manager alike: nothing is stored, and
// no archive is left in staging.
TEST_F(EngineTest, ABackupGbakNeverWroteIsAFailure) {
  struct Case {
    const char* name;
    const char* writes;  // shell that writes "$out", the backup file or the server's pipe
    const char* route;   // service_manager
  } cases[] = {
      {"empty over the network", ": >\"$out\"", "off"},
      {"text over the network", "echo 'nada de backup aqui' >\"$out\"", "off"},
      {"a header cut short", "printf '\\000\\002\\004' >\"$out\"", "off"},
      {"nothing through the server, then over the network", ": >\"$out\"", "auto"},
      {"nothing through the server", ": >\"$out\"", "on"},
  };
  ServerReachable shared;
  for (const auto& c : cases) {
    const bool server = std::string(c.route) != "off";
    if (server && (::geteuid() != 0 || !platform::LookupAccount("firebird"))) continue;
    sharedTemp = server ? shared.path : "";
    const std::string gbak = dir.str() + "/idle-gbak";
    std::ofstream(gbak) << "#!/bin/bash\n[ \"$1\" = -z ] && { echo 'gbak:gbak version LI-V3.0.11.33703 Firebird 3.0'; exit 0; }\n"
                        << "out=${@: -1}\n" << c.writes << "\necho 'gbak:closing file, committing, and finishing.'\nexit 0\n";
    fs::permissions(gbak, fs::perms::owner_all);
    auto cfg = document();
    cfg->firebird_profiles[0].gbak_path = gbak;
    cfg->backup_jobs[0].compress = true;
    cfg->backup_jobs[0].gbak_options.service_manager = c.route;
    auto out = run(cfg);
    ASSERT_TRUE(out.record) << c.name;
    EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::FailedGbak) << c.name << "\n" << out.record->log;
    if (std::string(c.route) == "on") {
      EXPECT_NE(out.record->error.find("não conseguiu gravar o backup"), std::string::npos) << out.record->error;
    } else {
      EXPECT_TRUE(out.record->error.starts_with("o gbak terminou sem gravar o backup")) << c.name << ": " << out.record->error;
    }
    if (std::string(c.route) == "auto") {
      EXPECT_NE(out.record->log.find("nada do servidor chegou"), std::string::npos) << out.record->log;
      EXPECT_NE(out.record->log.find("caminho: rede (TCP) (o servidor não gravou na pasta compartilhada)"),
                std::string::npos) << out.record->log;
    }
    EXPECT_TRUE(storedFiles().empty()) << c.name;
    EXPECT_TRUE(out.record->remote_key.empty()) << c.name;
    for (const auto& e : fs::recursive_directory_iterator(staging)) {
      EXPECT_FALSE(e.is_regular_file()) << c.name << ": " << e.path() << "\n" << out.record->log;
    }
    if (server) {
      for (const auto& e : fs::recursive_directory_iterator(shared.path)) {
        EXPECT_FALSE(e.is_regular_file()) << c.name << ": the server's output stays behind: " << e.path();
      }
    }
  }
}

// The restore test works for a user who cannot write Firebird's shared lock folder (/tmp/firebird).
TEST_F(EngineTest, RestoreTestWorksForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  const uid_t nobody = 65534;
  char tmpl[] = "/tmp/tarnwell-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string shared = tmpl;
  struct Cleanup {
    std::string path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{shared};
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  std::string cache = shared + "/cache", fbk = shared + "/x.fbk", bin = shared + "/verify_as_user";
  fs::create_directories(cache);
  ASSERT_EQ(::chown(cache.c_str(), nobody, nobody), 0);
  fs::copy_file(VERIFY_AS_USER_BIN, bin);
  auto b = process::Run(Context::Background(),
                        {.path = "gbak",
                         .args = {"-b", "-user", Env("TARNWELL_TEST_FB_USER"),
                                  Env("TARNWELL_TEST_FB_HOST") + "/" + Env("TARNWELL_TEST_FB_PORT") + ":" +
                                      Env("TARNWELL_TEST_FB_DATABASE"),
                                  fbk},
                         .env = {{"ISC_PASSWORD", Env("TARNWELL_TEST_FB_PASSWORD")}}});
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(::chmod(fbk.c_str(), 0644), 0);

  auto r = process::Run(Context::Background(),
                        {.path = "setpriv",
                         .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i",
                                  "PATH=/usr/bin:/bin", "XDG_CACHE_HOME=" + cache, bin, fbk}});
  EXPECT_TRUE(r) << r.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((cache + "/Tarnwell/firebird-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary database is gone, from the staging folder or from memory.
  EXPECT_TRUE(!fs::exists(cache + "/Tarnwell/verify") || fs::is_empty(cache + "/Tarnwell/verify"));
  if (auto memory = platform::MemoryFolder()) {
    for (auto& e : fs::directory_iterator(*memory)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("tarnwell-verify-65534-")) << e.path();
    }
  }
}

TEST_F(EngineTest, LiveStatusAndProgressFromTheReaderThreads) {
  auto cfg = document();
  cfg->backup_jobs[0].gbak_options.verbose = true;
  cfg->backup_jobs[0].compress = true;
  // The callbacks come from the threads that read gbak's output, so both take this lock. The
  // checks after run() read the vectors without it, which holds only because no callback arrives
  // once the run has returned.
  std::mutex mu;
  std::vector<std::pair<std::string, int>> stages;
  std::vector<LiveStatus> lives;
  std::vector<std::chrono::steady_clock::time_point> liveTimes;
  auto out = run(
      cfg, "daily",
      [&](const std::string& stage, int pct, const std::string&) {
        std::lock_guard lock(mu);
        stages.emplace_back(stage, pct);
      },
      [&](LiveStatus s) {
        std::lock_guard lock(mu);
        lives.push_back(std::move(s));
        liveTimes.push_back(std::chrono::steady_clock::now());
      });
  ASSERT_TRUE(out.err) << out.err.error().Text();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), (std::pair<std::string, int>{"start", 2}));
  std::vector<std::string> order;
  for (auto& [s, p] : stages) {
    // Repeats in a row are folded: start, gbak, gbak, compress becomes start, gbak, compress. A
    // stage that came back later would still be listed twice and fail the comparison.
    if (order.empty() || order.back() != s) order.push_back(s);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"start", "gbak", "compress", "upload", "done"}));
  // Every section reached the live callback at once: the last one's text is in the last live log.
  ASSERT_FALSE(lives.empty());
  // The last live status belongs to the same run as the record, so a page following it can go on
  // to the stored run by its id.
  EXPECT_EQ(lives.back().run_id, out.record->id);
  EXPECT_NE(lives.back().log.find("--- resultado ---"), std::string::npos);
  EXPECT_TRUE(std::all_of(lives.begin(), lives.end(), [](const LiveStatus& s) { return !s.log.empty(); }));
  bool sawActive = false;
  // It is enough that one update showed the run active and running, since the last ones may
  // describe it as finished.
  for (const auto& s : lives) sawActive |= s.active && s.status == "running";
  EXPECT_TRUE(sawActive);
}

TEST(Staging, PathsAndCleanup) {
  EXPECT_EQ(StagingFbkPath("/s/j/20260101_000000.fbk", ArchiveKind::ArchiveNone), "/s/j/20260101_000000.fbk");
  EXPECT_EQ(StagingFbkPath("/s/j/x.fbk.gz", ArchiveKind::ArchiveGzip), "/s/j/x.fbk");
  // The archive suffix is matched without regard to case, and what is left keeps its own: only
  // ".ZIP" is cut off.
  EXPECT_EQ(StagingFbkPath("/s/j/x.FBK.ZIP", ArchiveKind::ArchiveZipAES), "/s/j/x.FBK");
  // A path without the archive suffix gets ".fbk" added and is not returned as it is, so the raw
  // backup and the archive never share one path.
  EXPECT_EQ(StagingFbkPath("/s/j/x", ArchiveKind::ArchiveGzip), "/s/j/x.fbk");

  testenv::TempDir d;
  // StagingPath also creates the job's folder, which is why the files below can be written
  // straight away.
  auto p = StagingPath(d.str(), "job", ArchiveKind::ArchiveGzip, SystemClock()->Now());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ends_with(".fbk.gz"));
  EXPECT_TRUE(fs::is_directory(d.path() / "job"));
  std::string fbk = StagingFbkPath(*p, ArchiveKind::ArchiveGzip);
  std::ofstream(*p) << "a";
  std::ofstream(fbk) << "b";
  // A leftover of an earlier run keeps the folder, without a warning.
  std::ofstream(d.str() + "/job/old.fbk") << "c";
  // Both files of this run are removed. The folder still holds old.fbk, so it stays, and that
  // counts as success.
  EXPECT_TRUE(cleanupStaging(*p, fbk));
  EXPECT_FALSE(fs::exists(*p));
  EXPECT_TRUE(fs::exists(d.path() / "job" / "old.fbk"));
  fs::remove(d.path() / "job" / "old.fbk");
  // The two files are already gone here, and a missing file is no error. Now that the folder is
  // empty, this second call removes it.
  EXPECT_TRUE(cleanupStaging(*p, fbk));
  EXPECT_FALSE(fs::exists(d.path() / "job"));

  std::string id = NewRunID();
  // The id is a version 4 UUID, written in groups of 8-4-4-4-12. Index 14 (8+1+4+1) opens the
  // third group and holds the version digit 4; index 19 opens the fourth and holds the variant,
  // one of 8, 9, a or b.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(NewRunID(), id);
}

// A cancel while the restore test runs ends the store beside it: the run is recorded as cancelled and
// nothing reaches the folder.
TEST_F(EngineTest, CancelDuringTheRestoreTestLeavesNothingAtTheDestination) {
  auto cfg = document();
  cfg->backup_jobs[0].compress = true;
  cfg->backup_jobs[0].post_verify = true;
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> sawVerify{false};
  auto out = run(
      cfg, "daily",
      [&](const std::string& stage, int, const std::string&) {
        if (stage == "verify" && !sawVerify.exchange(true)) ctx.Cancel();
      },
      nullptr, ctx);
  ASSERT_TRUE(sawVerify);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Cancelled) << out.record->log;
  EXPECT_EQ(out.record->error, kCancelledByUser);
  EXPECT_EQ(storedFiles(), std::vector<fs::path>{});
  auto lines = sectionLines(out.record->log, "salvar destino");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("enviado durante o teste de restauração");
  })) << out.record->log;
}

TEST_F(EngineTest, ZipToTheS3ServerOpensWith7z) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_S3_ENDPOINT");
  auto cfg = document();
  useS3(*cfg);
  auto& job = cfg->backup_jobs[0];
  job.archive_password_ref = "job/daily/archive_password";
  ASSERT_TRUE(secrets::Set(job.archive_password_ref, "s3gr3do zip"));
  auto out = run(cfg);
  ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
  EXPECT_TRUE(out.record->remote_key.ends_with(".fbk.zip"));
  EXPECT_NE(out.record->log.find("bucket: " + Env("TARNWELL_TEST_S3_BUCKET")), std::string::npos);

  // Fetched by an independent client, the archive opens with 7z and the password only.
  std::string zip = dir.str() + "/got.fbk.zip";
  auto get = aws({"s3api", "get-object", "--bucket", Env("TARNWELL_TEST_S3_BUCKET"), "--key", out.record->remote_key, zip});
  ASSERT_TRUE(get) << get.error().Text();
  process::Output listing;
  auto list = process::Run(Context::Background(), {.path = "7z", .args = {"l", "-slt", "-ps3gr3do zip", zip}}, &listing);
  ASSERT_TRUE(list) << listing.out;
  std::string fbkName = fs::path(out.record->local_path).filename().string();
  fbkName = fbkName.substr(0, fbkName.size() - 4);  // the entry is the .fbk, without ".zip"
  EXPECT_NE(list->out.find("Path = " + fbkName + "\n"), std::string::npos) << list->out;
  EXPECT_EQ(std::count(list->out.begin(), list->out.end(), '\n') > 0, true);
  size_t entries = 0;
  for (size_t p = 0; (p = list->out.find("\nPath = ", p)) != std::string::npos; ++p) ++entries;
  EXPECT_EQ(entries, 2u);  // the archive and its single entry
  EXPECT_FALSE(process::Run(Context::Background(), {.path = "7z", .args = {"t", "-perrada", zip}}));
  EXPECT_TRUE(process::Run(Context::Background(), {.path = "7z", .args = {"t", "-ps3gr3do zip", zip}}));

  // The re-check reads the object's size and tag from the bucket.
  auto rec = store->GetRun(Context::Background(), out.record->id);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(restore::Recheck(Context::Background(), *cfg, *rec, SystemClock()));
}

namespace {

// A folder the database server's account can pass through, for the runs it writes itself.

}  // namespace

// On this machine the server writes the .fbk itself; the copy restores, the folder shared with it is its
// group's alone and keeps nothing, and "off" still goes over the network.
TEST_F(EngineTest, TheServerWritesTheBackupWhenItRunsHere) {
  if (::geteuid() != 0) GTEST_SKIP() << "the shared folder is given to the server's group, which needs root here";
  auto server = platform::LookupAccount("firebird");
  ASSERT_TRUE(server) << "the Firebird server's account";
  ServerReachable shared;
  sharedTemp = shared.path;
  auto cfg = document();
  auto& job = cfg->backup_jobs[0];
  job.compress = true;
  job.post_verify = true;
  job.gbak_options.verbose = true;
  auto out = run(cfg);
  ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
  const std::string& log = out.record->log;
  std::string folder = shared.path + "/tarnwell-0-firebird";
  for (std::string want : {"caminho: servidor (service manager) (o servidor grava o .fbk por " + folder + ")",
                           "-se " + Env("TARNWELL_TEST_FB_HOST") + "/" + Env("TARNWELL_TEST_FB_PORT") + ":service_mgr",
                           std::string("compactado durante o gbak"), std::string("gbak:closing file")}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find("rede (TCP)"), std::string::npos) << log;
  auto files = storedFiles();
  ASSERT_EQ(files.size(), 1u);
  auto unpacked = DecompressGzipToTemp(files[0].string());
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(restores(*unpacked));
  fs::remove(*unpacked);
  // The table counts come from the server's output as they do from gbak's own.
  EXPECT_NE(out.record->tables.find("CUSTOMERS"), std::string::npos) << out.record->tables;

  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, server->group);
  EXPECT_EQ(st.st_mode & 07777, 01770u);
  EXPECT_TRUE(fs::is_empty(folder)) << "the pipe stays behind";

  job.gbak_options.service_manager = "off";
  auto net = run(cfg);
  ASSERT_TRUE(net.err) << net.err.error().Text();
  EXPECT_NE(net.record->log.find("caminho: rede (TCP) (service_manager: off)"), std::string::npos) << net.record->log;
}

// As the service unit runs the agent: /var/tmp is a private mount of its own (PrivateTmp=), so a folder
// there is not the one the server sees, even when one of that name exists outside (left by a run of the
// same user). That folder is never used, nothing of the server's lands in the outside one, and the unit's
// runtime folder (RuntimeDirectory=, seen by every process) carries the server's backup instead.
TEST_F(EngineTest, APrivateTemporaryFolderIsNeverSharedWithTheServer) {
  if (::geteuid() != 0 || !platform::LookupAccount("firebird")) GTEST_SKIP() << "needs root and the server's account";
  auto server = platform::LookupAccount("firebird");
  // The folder a run outside the unit left in the machine's /var/tmp, watched through a descriptor.
  const std::string outside = "/var/tmp/tarnwell-" + std::to_string(::geteuid()) + "-firebird";
  ASSERT_TRUE(platform::MakeSharedDir(outside, *server));
  int outsideFd = ::open(outside.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(outsideFd, 0);
  const std::string outsideSeen = "/proc/self/fd/" + std::to_string(outsideFd);
  // The unit's private view: a mount namespace of this test process alone, /var/tmp a bind of a folder.
  const std::string priv = dir.str() + "/private-var-tmp";
  fs::create_directories(priv);
  ::chmod(priv.c_str(), 01777);
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(priv.c_str(), "/var/tmp", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  sharedTemp = "/var/tmp";

  auto cfg = document();
  cfg->backup_jobs[0].compress = true;
  auto net = run(cfg);
  ASSERT_TRUE(net.err) << net.err.error().Text() << "\n" << (net.record ? net.record->log : "");
  EXPECT_NE(net.record->log.find("caminho: rede (TCP)"), std::string::npos) << net.record->log;
  EXPECT_NE(net.record->log.find("a pasta /var/tmp deste processo é uma montagem só dele"), std::string::npos)
      << net.record->log;
  // Other tests' runs may use the machine's folder meanwhile: only this run's names count.
  auto outsideHas = [&](const history::RunRecord& r) {
    for (const auto& e : fs::directory_iterator(outsideSeen)) {
      if (e.path().filename().string().find(r.id.substr(0, 8)) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(outsideHas(*net.record)) << "the server wrote into the folder outside";
  EXPECT_FALSE(fs::exists("/var/tmp/tarnwell-0-firebird")) << "no folder made in the private view";

  // The unit's runtime folder: owned by the service's user, others may pass through it.
  const std::string runtime = "/run/tarnwell-test-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(runtime.c_str(), 0711), 0) << std::strerror(errno);
  ::chmod(runtime.c_str(), 0711);
  struct Cleanup {
    std::string path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{runtime};
  testenv::ScopedEnv unit("RUNTIME_DIRECTORY", runtime);
  auto viaServer = run(cfg);
  ASSERT_TRUE(viaServer.err) << viaServer.err.error().Text() << "\n" << (viaServer.record ? viaServer.record->log : "");
  EXPECT_NE(viaServer.record->log.find("caminho: servidor (service manager) (o servidor grava o .fbk por " + runtime +
                                       "/tarnwell-0-firebird)"),
            std::string::npos)
      << viaServer.record->log;
  std::string stored;
  for (const auto& f : storedFiles()) {
    if (f.string().ends_with(viaServer.record->remote_key)) stored = f.string();
  }
  ASSERT_FALSE(stored.empty()) << viaServer.record->remote_key;
  auto unpacked = DecompressGzipToTemp(stored);
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(restores(*unpacked));
  fs::remove(*unpacked);
  EXPECT_TRUE(fs::is_empty(runtime + "/tarnwell-0-firebird"));
  EXPECT_FALSE(outsideHas(*viaServer.record));
  ::close(outsideFd);
}

// A server that cannot reach any folder of ours: "auto" goes over the network and says why; "on" fails.
TEST_F(EngineTest, AServerOutOfReachGoesOverTheNetworkUnlessAskedOtherwise) {
  if (!platform::LookupAccount("firebird")) GTEST_SKIP() << "no Firebird server account here";
  sharedTemp = dir.str() + "/tmp";  // below this test's own private folder
  fs::create_directories(sharedTemp);
  auto cfg = document();
  auto out = run(cfg);
  ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
  EXPECT_NE(out.record->log.find("caminho: rede (TCP) (nenhuma pasta que o servidor alcance)\n"), std::string::npos)
      << out.record->log;
  EXPECT_NE(out.record->log.find("pastas recusadas: a conta firebird não tem acesso à pasta " + dir.str()),
            std::string::npos)
      << out.record->log;
  ASSERT_EQ(storedFiles().size(), 1u);
  EXPECT_TRUE(restores(storedFiles()[0].string()));

  cfg->backup_jobs[0].gbak_options.service_manager = "on";
  auto on = run(cfg);
  ASSERT_FALSE(on.err);
  EXPECT_EQ(on.record->status, tarnwell::history::RunStatus::FailedGbak);
  EXPECT_NE(on.record->error.find("backup pelo servidor (service_manager: on) impossível"), std::string::npos)
      << on.record->error;
}

// The route is decided by what a host resolves to: an address of another machine is never "here".
TEST(Route, AHostElsewhereGoesOverTheNetwork) {
  ServerReachable shared;
  // The address is from a range reserved for documentation, so it belongs to no real machine and
  // cannot be one of this one's.
  config::FirebirdProfile conn{.host = "192.0.2.10", .database = "/data/x.fdb", .user = "SYSDBA"};
  auto r = ChooseRoute(conn, "auto", {shared.path}, "p.fbk");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->service_manager);
  EXPECT_EQ(r->why, "o servidor \"192.0.2.10\" não é esta máquina");
  // The same finding is a reason for the network under "auto" and an error under "on".
  auto on = ChooseRoute(conn, "on", {shared.path}, "p.fbk");
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().Text().find("não é esta máquina"), std::string::npos);

  // This returns instead of skipping because the first half has already been checked. The rest
  // needs root and the server's account.
  if (::geteuid() != 0 || !platform::LookupAccount("firebird")) return;
  for (std::string host : {"127.0.0.1", "localhost", ""}) {
    conn.host = host;
    auto here = ChooseRoute(conn, "", {"", shared.path}, "p.fbk");
    ASSERT_TRUE(here) << here.error().Text();
    EXPECT_TRUE(here->service_manager) << host;
    EXPECT_EQ(here->pipe_path, shared.path + "/tarnwell-0-firebird/p.fbk");
  }
}

// With the restore test on and the archive ready when gbak ends, the copy travels while the test runs and
// appears only when the test passed: a damaged .fbk leaves nothing at the destination (no file, no
// ".partial", no object, no open multipart upload); a sound one is stored whole, and restores.
TEST_F(EngineTest, TheCopySentDuringTheRestoreTestAppearsOnlyWhenTheTestPasses) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_S3_ENDPOINT");
  ASSERT_EQ(::access("/usr/bin/aws", X_OK), 0) << "the S3 cases read the bucket with /usr/bin/aws";
  std::string big = testenv::BigDatabase();
  ASSERT_FALSE(big.empty()) << "could not make the big test database";
  ASSERT_TRUE(secrets::Set("cloud/s3/access_key", Env("TARNWELL_TEST_S3_ACCESS_KEY")));
  ASSERT_TRUE(secrets::Set("cloud/s3/secret_key", Env("TARNWELL_TEST_S3_SECRET_KEY")));
  const std::string bucket = Env("TARNWELL_TEST_S3_BUCKET");
  struct Case {
    const char* name;
    bool s3;
    bool gzip;
    std::vector<std::string> stages;  // of the passing run, as the pages see them
  } cases[] = {
      {"folder, gzip made while gbak writes",
       false,
       true,
       {"start", "gbak", "verify", "compress", "upload", "done"}},
      {"folder, no compression", false, false, {"start", "gbak", "verify", "upload", "done"}},
      {"S3, no compression: a multipart upload", true, false, {"start", "gbak", "verify", "upload", "done"}},
      {"S3, gzip: a single PUT", true, true, {"start", "gbak", "verify", "compress", "upload", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = document();
    cfg->firebird_profiles[0].database = big;
    auto& job = cfg->backup_jobs[0];
    job.compress = c.gzip;
    job.post_verify = true;
    if (c.s3) useS3(*cfg);
    const std::string prefix = cfg->cloud_profiles[0].prefix;
    // What the destination holds: files of the folder; objects of the bucket under the prefix, and uploads
    // begun there but neither completed nor aborted.
    auto held = [&]() -> std::vector<std::string> {
      std::vector<std::string> out;
      if (!c.s3) {
        for (const auto& f : storedFiles()) out.push_back(fs::relative(f, dest).string());
        return out;
      }
      for (const char* what : {"list-objects-v2", "list-multipart-uploads"}) {
        bool objects = std::string_view(what) == "list-objects-v2";
        auto list = aws({"s3api", what, "--bucket", bucket, "--prefix", prefix + "/", "--query",
                         objects ? "Contents[].Key" : "Uploads[].Key", "--output", "text"});
        EXPECT_TRUE(list) << what << ": " << (list ? "" : list.error().Text());
        std::istringstream words(list ? list->out : "");
        for (std::string w; words >> w;) {
          // Copies only: a manifest appears once its copy is whole.
          if (w != "None" && !storage::IsManifestKey(w)) out.push_back(objects ? w : "open upload: " + w);
        }
      }
      return out;
    };
    auto storeSection = [](const RunOutcome& out) {
      std::vector<std::string> lines = sectionLines(out.record->log, "salvar destino");
      EXPECT_FALSE(lines.empty()) << out.record->log;
      // The store's lines stay together, after the restore test's section.
      EXPECT_GT(out.record->log.find("--- salvar destino ---"), out.record->log.find("--- gbak verify"));
      for (const auto& l : lines) {
        bool own = false;
        for (const char* head :
             {"provider: ", "base_path: ", "bucket: ", "chave: ", "tamanho: ", "duração: ", "checksum: ",
              "sha256: ", "não salvo: ", "verificado: ", "enviado durante o teste de restauração"}) {
          own |= l.starts_with(head);
        }
        EXPECT_TRUE(own) << "a line that is not the store's in its section: " << l << "\n" << out.record->log;
      }
      return lines;
    };
    auto has = [](const std::vector<std::string>& lines, std::string_view start) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(start); });
    };

    cfg->firebird_profiles[0].gbak_path = damagingGbak();
    auto damaged = run(cfg);
    ASSERT_TRUE(damaged.record);
    EXPECT_EQ(damaged.record->status, history::RunStatus::FailedVerify) << damaged.record->log;
    EXPECT_EQ(held(), std::vector<std::string>{});
    auto lines = storeSection(damaged);
    EXPECT_TRUE(has(lines, "enviado durante o teste de restauração")) << damaged.record->log;
    EXPECT_TRUE(has(lines, "não salvo: ")) << damaged.record->log;
    EXPECT_FALSE(has(lines, "checksum: ")) << damaged.record->log;
    if (!c.gzip) {
      // The .fbk stays in staging after a failed run: big enough to be sent in parts.
      EXPECT_GT(int64_t(fs::file_size(damaged.record->local_path)), storage::kPartSize);
    }

    cfg->firebird_profiles[0].gbak_path.clear();
    std::mutex mu;
    std::vector<std::string> stages;
    auto sound = run(cfg, "daily", [&](const std::string& stage, int, const std::string&) {
      std::lock_guard lock(mu);
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    });
    ASSERT_TRUE(sound.err) << sound.err.error().Text() << "\n" << (sound.record ? sound.record->log : "");
    EXPECT_EQ(stages, c.stages);
    const std::string key = sound.record->remote_key;
    EXPECT_EQ(held(), std::vector<std::string>{key});
    lines = storeSection(sound);
    EXPECT_TRUE(has(lines, "enviado durante o teste de restauração")) << sound.record->log;
    EXPECT_TRUE(has(lines, "checksum: " + sound.record->checksum)) << sound.record->log;

    // The stored bytes are the run's archive: its size and checksum, and gbak restores them.
    std::string got = dest + "/" + key;
    if (c.s3) {
      got = dir.str() + "/got" + (c.gzip ? ".fbk.gz" : ".fbk");
      auto get = aws({"s3api", "get-object", "--bucket", bucket, "--key", key, got});
      ASSERT_TRUE(get) << get.error().Text();
      auto head = aws(
          {"s3api", "head-object", "--bucket", bucket, "--key", key, "--query", "ETag", "--output", "text"});
      ASSERT_TRUE(head) << head.error().Text();
      EXPECT_NE(head->out.find(sound.record->checksum), std::string::npos) << head->out;
    } else {
      auto sum = process::Run(Context::Background(), {.path = "sha256sum", .args = {got}});
      ASSERT_TRUE(sum) << sum.error().Text();
      EXPECT_EQ(sum->out.substr(0, 16), sound.record->checksum);
    }
    EXPECT_EQ(int64_t(fs::file_size(got)), sound.record->size);
    std::string fbk = got;
    if (c.gzip) {
      auto unpacked = DecompressGzipToTemp(got);
      ASSERT_TRUE(unpacked) << unpacked.error().Text();
      fbk = *unpacked;
    }
    EXPECT_TRUE(restores(fbk)) << "restore of " << fbk;
    if (fbk != got) fs::remove(fbk);
    if (c.s3) {
      fs::remove(got);
      EXPECT_TRUE(aws({"s3api", "delete-object", "--bucket", bucket, "--key", key}));
    } else {
      fs::remove_all(dest);
      fs::create_directories(dest);
    }
  }
}

// Sixty days of a job kept by age, on a fake clock: after every run its destination and the further one it
// also saves to each hold exactly the copies the rules choose from all the copies made so far (each with its
// manifest), History marks the runs whose copies went, and nothing else at either destination changes.
TEST_F(EngineTest, SixtyDaysKeptByAgeLeaveWhatTheRulesChoose) {
  auto cfg = document();
  cfg->app.timezone = "America/Sao_Paulo";
  cfg->app.history_keep = 100;  // every run stays in History
  auto& job = cfg->backup_jobs[0];
  job.retention_count = 3;
  job.retention = {.daily = 7, .weekly = 6, .monthly = 3, .yearly = 2};
  const cctz::time_zone zone = *LoadZone("America/Sao_Paulo");
  auto local = [&](cctz::civil_day d, int hour) {
    return cctz::convert(cctz::civil_second(d) + hour * 3600, zone);
  };
  auto clock = std::make_shared<FakeClock>(local(cctz::civil_day(2025, 12, 10), 2));
  tarnwell::testing::MemoryDestination stored(clock), also(clock);
  cfg->cloud_profiles.push_back({.id = "nuvem", .name = "Nuvem", .provider = "s3", .bucket = "b", .prefix = "fb"});
  job.copy_to = {"nuvem"};

  // Another job's copy, this job's copy in another form, a note and another folder: none is the series.
  auto sameJobAsGzip = pathlayout::Render(job.path_template, {.prefix = "fb",
                                                              .customer = "acme",
                                                              .job_name = job.name,
                                                              .time = local(cctz::civil_day(2025, 11, 1), 2),
                                                              .zone = zone});
  ASSERT_TRUE(sameJobAsGzip);
  const std::map<std::string, std::string> others = {
      {"fb/acme/Semanal_20251101_020000.fbk", "outro job"},
      {*sameJobAsGzip + ".gz", "outro formato"},
      {"fb/acme/LEIA-ME.txt", "nota"},
      {"fb/outra/Di_rio_20251101_020000.fbk", "outra pasta"},
  };
  for (const auto& [k, v] : others) {
    stored.Put(k, v, "2025-11-01T05:00:00Z");
    also.Put(k, v, "2025-11-01T05:00:00Z");
  }

  Engine e;
  e.Config = cfg;
  e.Store = store;
  e.Time = clock;
  e.OpenDestination = [stored, also](const Context&, const config::CloudProfile& p) {
    return Result<std::unique_ptr<storage::Destination>>(
        std::make_unique<tarnwell::testing::MemoryDestination>(p.id == "nuvem" ? also : stored));
  };
  auto series = backup::JobSeries(*cfg, job, cfg->cloud_profiles[0], ArchiveKind::ArchiveNone);
  ASSERT_TRUE(series);
  const storage::RetentionPolicy policy = storage::PolicyOf(job);

  // Every day at 02:00, on some a second at 22:00 (already the next day in UTC), none on two days running.
  std::vector<storage::ObjectInfo> made;
  std::map<std::string, std::string> whenMade;  // key: local day and hour
  std::string lastLog;
  const cctz::civil_day first(2025, 12, 10);
  for (int d = 0; d < 60; ++d) {
    const cctz::civil_day day = first + d;
    if (d == 55 || d == 56) continue;
    std::vector<int> hours = {2};
    if (d % 10 == 0 || d == 57) hours.push_back(22);
    for (int hour : hours) {
      clock->Set(local(day, hour));
      auto out = e.RunJob(Context::Background(), "daily");
      ASSERT_TRUE(out.err) << out.err.error().Text() << "\n" << (out.record ? out.record->log : "");
      const std::string key = out.record->remote_key;
      made.push_back({key, 0, FormatRFC3339(clock->Now())});
      whenMade[key] = fmt::format("{:04}-{:02}-{:02} {:02}h", day.year(), day.month(), day.day(), hour);
      lastLog = out.record->log;

      std::set<std::string> want;
      for (const auto& j : storage::Judge(made, *series, policy, zone, key)) {
        if (j.Keeps()) want.insert(j.object.key);
      }
      for (const auto* at : {&stored, &also}) {
        SCOPED_TRACE(at == &stored ? "the main destination" : "the further one");
        std::set<std::string> copies;
        auto objects = at->Objects();
        for (const auto& [k, data] : objects) {
          if (others.contains(k)) {
            ASSERT_EQ(data, others.at(k)) << k;
          } else if (!storage::IsManifestKey(k)) {
            copies.insert(k);
          } else {
            const std::string copy = k.substr(0, k.size() - storage::kManifestSuffix.size());
            ASSERT_TRUE(want.contains(copy)) << "a manifest left behind: " << k;
          }
        }
        ASSERT_EQ(copies, want) << "after the run of " << whenMade[key];
        for (const auto& k : want) ASSERT_TRUE(objects.contains(storage::ManifestKey(k))) << k;
        ASSERT_EQ(objects.size(), others.size() + 2 * want.size());
      }
    }
  }

  // What the rules say the last day, by hand: the newest three; the newest of each of the last seven days
  // with a copy (Feb 3 and 4 had none); of the last six ISO weeks (the one from Dec 29 to Jan 4 across New
  // Year among them); of the last three months and the last two years.
  std::vector<std::string> kept;
  for (const auto& [k, data] : stored.Objects()) {
    if (whenMade.contains(k)) kept.push_back(whenMade[k]);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"2025-12-31 02h", "2026-01-04 02h", "2026-01-11 02h",
                                            "2026-01-18 02h", "2026-01-25 02h", "2026-01-30 02h",
                                            "2026-01-31 02h", "2026-02-01 02h", "2026-02-02 02h",
                                            "2026-02-05 22h", "2026-02-06 02h", "2026-02-07 02h"}));

  // The log says what stays by which rule.
  auto section = sectionLines(lastLog, "retenção no destino");
  auto has = [&](const std::string& line) {
    return std::find(section.begin(), section.end(), line) != section.end();
  };
  EXPECT_TRUE(has("manter: 3 mais novos, 7 diários, 6 semanais, 3 mensais, 2 anuais")) << lastLog;
  EXPECT_TRUE(has("fuso: America/Sao_Paulo")) << lastLog;
  for (const auto& [k, when] : whenMade) {
    const std::map<std::string, std::string> lines = {{"2025-12-31 02h", "fica: " + k + " (mensal, anual)"},
                                                      {"2026-01-04 02h", "fica: " + k + " (semanal)"},
                                                      {"2026-02-05 02h", "removido: " + k}};
    if (lines.contains(when)) {
      EXPECT_TRUE(has(lines.at(when))) << lastLog;
    }
  }
  EXPECT_TRUE(has("resultado: OK")) << lastLog;

  // History knows which runs lost their copy.
  auto runs = store->ListRuns(Context::Background(), "daily", 100);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), made.size());
  for (const auto& r : *runs) {
    EXPECT_EQ(history::IsZero(r.copy_removed_at), stored.Objects().contains(r.remote_key))
        << whenMade[r.remote_key];
  }

  // The drawer's preview finds the same copies: all kept now; with two days only, the rest would go.
  auto now = backup::PreviewRetention(Context::Background(), *cfg, job, cfg->cloud_profiles[0], stored,
                                      backup::KindOf(job));
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(now->copies.size(), 12u);
  EXPECT_TRUE(std::all_of(now->copies.begin(), now->copies.end(), [](const auto& c) { return c.Keeps(); }));
  config::BackupJob fewer = job;
  fewer.retention_count = 0;
  fewer.retention = {.daily = 2};
  auto before = stored.Objects();
  auto preview = backup::PreviewRetention(Context::Background(), *cfg, fewer, cfg->cloud_profiles[0], stored,
                                          backup::KindOf(fewer));
  ASSERT_TRUE(preview) << preview.error().Text();
  std::vector<std::string> shown;
  for (const auto& c : preview->copies)
    shown.push_back(whenMade[c.object.key] + (c.Keeps() ? " fica" : " sai"));
  EXPECT_EQ(shown,
            (std::vector<std::string>{"2026-02-07 02h fica", "2026-02-06 02h fica", "2026-02-05 22h sai",
                                      "2026-02-02 02h sai", "2026-02-01 02h sai", "2026-01-31 02h sai",
                                      "2026-01-30 02h sai", "2026-01-25 02h sai", "2026-01-18 02h sai",
                                      "2026-01-11 02h sai", "2026-01-04 02h sai", "2025-12-31 02h sai"}));
  EXPECT_EQ(stored.Objects(), before);
}
