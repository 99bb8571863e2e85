// Whole backup runs (real gbak and Firebird server, real file systems, a real S3 server) meeting faults:
// the destination disk fills, the S3 server goes away in the middle of an upload, the process dies with
// runs under way. Each checks what the user reads and that nothing already saved is lost.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "support/backup_fixture.h"
#include "backup/engine.h"
#include "platform/crypto.h"
#include "faults/s3own.h"
#include "history/sqlite_store.h"
#include "pathlayout/pathlayout.h"
#include "storage/local.h"
#include "storage/open_uploads.h"
#include "storage/retention.h"

using namespace tarnwell;
using namespace tarnwell::backup;
using testenv::Env;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RunFaults : public testenv::BackupStoreFixture {
 protected:
  RunOutcome run(config::FilePtr cfg, ProgressFunc progress = nullptr) {
    return runJob(std::move(cfg), "daily", std::move(progress));
  }
  // Staging names and the {timestamp} placeholder go by the second: runs in a row start on a new one.
  static void nextSecond() {
    auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 50ms);
  }
  std::vector<std::string> namesUnder(const std::string& d) const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(d)) out.push_back(e.path().filename().string());
    return out;
  }
};

// A small file system of the test's own on dir: a tmpfs, else an ext4 image on a loop device. Empty when
// neither can be mounted here, with the reason in *why.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& image, int sizeKiB, int inodes, std::string* why)
      : dir_(dir) {
    std::string opts = "size=" + std::to_string(sizeKiB) + "k,nr_inodes=" + std::to_string(inodes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
      return;
    }
    std::string tmpfsErr = std::strerror(errno);
    auto bg = Context::Background().WithTimeout(30s);
    auto mk = process::Run(
        bg, {.path = "mkfs.ext4",
             .args = {"-q", "-F", "-N", std::to_string(inodes), image, std::to_string(sizeKiB) + "k"}});
    auto mnt = mk ? process::Run(bg, {.path = "mount", .args = {"-o", "loop", image, dir}})
                  : Result<process::Output>(Fail(mk.error()));
    if (mnt) {
      mounted_ = true;
      return;
    }
    *why = "tmpfs: " + tmpfsErr + "; loop file system: " + mnt.error().Text();
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Uses up what is left of the file system at dir: bytes, or file entries.
void fillBytes(const std::string& path, int64_t leave) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  struct stat st {};
  ::fstat(fd, &st);
  ASSERT_EQ(::ftruncate(fd, std::max<int64_t>(0, st.st_size - leave)), 0);
  ::close(fd);
}
void fillEntries(const std::string& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < 100000; i++) {
    int fd = ::open((dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      return;
    }
    ::close(fd);
  }
  FAIL() << "the file system never ran out of entries";
}

}  // namespace

TEST_F(RunFaults, DestinationDiskFillsDuringTheSave) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dest, int64_t fbkSize)> fill;
    std::string errorHas;
  } cases[] = {
      {"no bytes left", [](const std::string& d, int64_t size) { fillBytes(d + "/filler.bin", size / 2); },
       "espaço insuficiente no destino: precisa de "},
      {"no file entries left", [](const std::string& d, int64_t) { fillEntries(d + "/entries"); },
       "no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mnt = dir.str() + "/small-" + std::to_string(&c - cases);
    fs::create_directories(mnt);
    std::string why;
    SmallDisk disk(mnt, dir.str() + "/disk.img", 4096, 64, &why);
    if (!disk.Mounted()) GTEST_SKIP() << "no small file system can be mounted here: " << why;

    auto cfg = document();
    cfg->cloud_profiles[0].base_path = mnt;
    cfg->backup_jobs[0].retention_count = 3;
    auto first = run(cfg);
    ASSERT_TRUE(first.err) << first.err.error().Text();
    fs::path older = mnt + "/" + first.record->remote_key;
    std::string olderBytes = readAll(older);
    ASSERT_EQ(int64_t(olderBytes.size()), first.record->size);

    c.fill(mnt, first.record->size);
    nextSecond();
    auto full = run(cfg);
    ASSERT_TRUE(full.record);
    ASSERT_FALSE(full.err) << "a save onto a full disk cannot succeed";
    EXPECT_EQ(full.record->status, tarnwell::history::RunStatus::FailedUpload);
    EXPECT_NE(full.record->error.find(c.errorHas), std::string::npos) << full.record->error;
    EXPECT_NE(full.record->log.find("erro: " + full.record->error), std::string::npos) << full.record->log;
    // The history says the same.
    auto stored = store->GetRun(Context::Background(), full.record->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, tarnwell::history::RunStatus::FailedUpload);
    EXPECT_EQ(stored->error, full.record->error);
    // Nothing half-written, the older copy as it was, and the new backup still in staging for a retry.
    for (const auto& n : namesUnder(mnt)) EXPECT_EQ(n.find(".partial"), std::string::npos) << n;
    EXPECT_FALSE(fs::exists(mnt + "/" + full.record->remote_key));
    EXPECT_EQ(readAll(older), olderBytes);
    ASSERT_TRUE(fs::exists(full.record->local_path));
    EXPECT_TRUE(restores(full.record->local_path));

    // With room again, the next run saves.
    fs::remove_all(mnt + "/filler.bin");
    fs::remove_all(mnt + "/entries");
    nextSecond();
    auto again = run(cfg);
    EXPECT_TRUE(again.err) << again.err.error().Text();
    EXPECT_EQ(readAll(older), olderBytes);
  }
}

TEST_F(RunFaults, S3ServerStopsDuringAMultipartUpload) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_S3_HOME");
  std::string big = testenv::BigDatabase();
  ASSERT_FALSE(big.empty()) << "could not make the big test database";
  testenv::OwnS3 s3({"FAULTSAK:faults-secret"});
  auto cfg = document();
  cfg->firebird_profiles[0].database = big;
  cfg->cloud_profiles = {{.id = "s3",
                          .name = "S3 de teste",
                          .provider = "minio",
                          .endpoint = s3.Endpoint(),
                          .region = "us-east-1",
                          .bucket = "backups",
                          .prefix = "faults",
                          .path_style = true,
                          .access_key_ref = "cloud/s3/access_key",
                          .secret_ref = "cloud/s3/secret_key"}};
  cfg->backup_jobs[0].cloud_profile_id = "s3";
  ASSERT_TRUE(secrets::Set("cloud/s3/access_key", "FAULTSAK"));
  ASSERT_TRUE(secrets::Set("cloud/s3/secret_key", "faults-secret"));

  // The server goes away as soon as parts arrive.
  std::atomic<bool> stop{false}, stopped{false};
  std::thread watcher([&] {
    while (!stop) {
      if (s3.ReceivingParts()) {
        s3.StopServer();
        stopped = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto failed = run(cfg);
  stop = true;
  watcher.join();
  ASSERT_TRUE(stopped) << "the upload never opened: "
                       << (failed.record ? std::string(tarnwell::history::StatusText(failed.record->status)) + " " + failed.record->error : "no record");
  ASSERT_TRUE(failed.record);
  ASSERT_FALSE(failed.err) << "an upload whose server went away cannot succeed";
  EXPECT_EQ(failed.record->status, tarnwell::history::RunStatus::FailedUpload);
  EXPECT_NE(failed.record->error.find("ServiceUnavailable"), std::string::npos) << failed.record->error;
  EXPECT_GE(failed.record->size, 10 << 20);
  EXPECT_TRUE(fs::exists(failed.record->local_path)) << "the backup stays in staging for a retry";

  // Back again: the upload the server could not be told to drop is still open there...
  s3.StartServer();
  ASSERT_EQ(s3.OpenUploadsOnDisk().size(), 1u);
  // The program remembers it in its data folder.
  EXPECT_NE(readAll(storage::OpenUploadsPath()).find(s3.OpenUploadsOnDisk()[0]), std::string::npos)
      << readAll(storage::OpenUploadsPath()) << "\n"
      << failed.record->error;
  // ...until the next run, which drops it and saves.
  nextSecond();
  auto again = run(cfg);
  ASSERT_TRUE(again.err) << again.err.error().Text();
  EXPECT_TRUE(s3.OpenUploadsOnDisk().empty());
  // An independent client lists no open upload and finds the new copy.
  process::Command aws{.path = "/usr/bin/aws",
                       .args = {"--endpoint-url", s3.Endpoint(), "s3api", "list-multipart-uploads",
                                "--bucket", "backups", "--output", "json"},
                       .env = {{"AWS_ACCESS_KEY_ID", "FAULTSAK"},
                               {"AWS_SECRET_ACCESS_KEY", "faults-secret"},
                               {"AWS_DEFAULT_REGION", "us-east-1"},
                               {"AWS_EC2_METADATA_DISABLED", "true"},
                               {"AWS_CONFIG_FILE", "/dev/null"},
                               {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                               {"AWS_PAGER", ""}}};
  auto list = process::Run(Context::Background().WithTimeout(1min), aws);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->out.find("UploadId"), std::string::npos) << list->out;
  // The new copy is on the server's disk with its full size.
  std::error_code ec;
  EXPECT_EQ(int64_t(fs::file_size(s3.DataDir() + "/backups/" + again.record->remote_key + "._S3rver_object", ec)),
            again.record->size)
      << ec.message();
}

// One backup in a folder and in a bucket behind the signature-checking proxy: both saved; with the server
// stopped the run is partial and the folder's copy stays; the retry, once the server is back, saves to the
// bucket alone.
TEST_F(RunFaults, AFolderAndABucketBothKeepTheCopyAndAStoppedServerMakesItPartial) {
  TARNWELL_REQUIRE_ENV("TARNWELL_TEST_S3_HOME");
  testenv::OwnS3 s3({"COPIESAK:copies-secret"});
  auto cfg = document();
  cfg->cloud_profiles.push_back({.id = "s3",
                                 .name = "Bucket",
                                 .provider = "minio",
                                 .endpoint = s3.Endpoint(),
                                 .region = "us-east-1",
                                 .bucket = "backups",
                                 .prefix = "copies",
                                 .path_style = true,
                                 .access_key_ref = "cloud/s3/access_key",
                                 .secret_ref = "cloud/s3/secret_key"});
  auto& job = cfg->backup_jobs[0];
  job.copy_to = {"s3"};
  job.compress = true;
  job.retry_count = 2;
  job.retry_interval_sec = 1;
  ASSERT_TRUE(secrets::Set("cloud/s3/access_key", "COPIESAK"));
  ASSERT_TRUE(secrets::Set("cloud/s3/secret_key", "copies-secret"));
  auto inBucket = [&](const std::string& key) {
    std::error_code ec;
    return int64_t(fs::file_size(s3.DataDir() + "/backups/" + key + "._S3rver_object", ec));
  };
  auto bucketKeyOf = [](const std::string& folderKey) { return "copies" + folderKey.substr(folderKey.find('/')); };

  auto both = run(cfg);
  ASSERT_TRUE(both.err) << both.err.error().Text();
  EXPECT_EQ(both.record->status, tarnwell::history::RunStatus::Success);
  EXPECT_EQ(inBucket(bucketKeyOf(both.record->remote_key)), both.record->size);
  EXPECT_EQ(storedFiles().size(), 1u);

  // Down for the first try, back before the retry: the retry sends to the bucket only.
  s3.StopServer();
  nextSecond();
  std::atomic<int> folderUploads{0};
  auto onProgress = [&](const std::string& stage, int, const std::string& message) {
    if (stage == "upload" && message.starts_with("Salvando na pasta")) ++folderUploads;
    if (stage == "copies" && message.starts_with("Nova tentativa")) s3.StartServer();
  };
  auto retried = run(cfg, onProgress);
  ASSERT_TRUE(retried.err) << retried.err.error().Text();
  EXPECT_EQ(retried.record->status, tarnwell::history::RunStatus::Success);
  EXPECT_EQ(folderUploads.load(), 1);
  EXPECT_EQ(inBucket(bucketKeyOf(retried.record->remote_key)), retried.record->size);
  EXPECT_NE(retried.record->log.find("também em Bucket (tentativa 2)"), std::string::npos) << retried.record->log;

  // Down for good: partial, the folder's copy kept, whole.
  s3.StopServer();
  nextSecond();
  auto partial = run(cfg);
  ASSERT_TRUE(partial.record);
  EXPECT_EQ(partial.record->status, tarnwell::history::RunStatus::Partial) << partial.record->error;
  EXPECT_TRUE(partial.record->error.starts_with("cópia não guardada em Bucket: ")) << partial.record->error;
  auto files = storedFiles();
  ASSERT_EQ(files.size(), 3u);
  std::string folderCopy = dest + "/" + partial.record->remote_key;
  auto sha = platform::FileDigestHex(platform::HashAlgo::Sha256, folderCopy);
  ASSERT_TRUE(sha) << sha.error().Text();
  EXPECT_EQ(*sha, partial.record->sha256);
  EXPECT_FALSE(fs::exists(s3.DataDir() + "/backups/" + bucketKeyOf(partial.record->remote_key) + "._S3rver_object"));
}

// A cancelled run is written as ended, although its context is over.
TEST_F(RunFaults, CancelledRunIsRecordedAsEnded) {
  auto cfg = document();
  cfg->backup_jobs[0].gbak_options.verbose = true;
  Context ctx = Context::Background().WithCancel();
  auto cancelInGbak = [&](const std::string& stage, int pct, const std::string&) {
    if (stage == "gbak" && pct == 25) ctx.Cancel();
  };
  auto out = runJob(cfg, "daily", cancelInGbak, nullptr, ctx);
  ASSERT_TRUE(out.record);
  EXPECT_EQ(out.record->status, tarnwell::history::RunStatus::Cancelled);
  auto stored = store->GetRun(Context::Background(), out.record->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, tarnwell::history::RunStatus::Cancelled);
  EXPECT_EQ(stored->error, "backup cancelado pelo usuário");
  EXPECT_FALSE(history::IsZero(stored->finished_at));
}

// Runs left "running" by a process that died are marked at the next open; runs under way elsewhere are not.
TEST(InterruptedRuns, MarkedWhenTheirProcessIsGone) {
  testenv::TempDir d;
  const Context bg = Context::Background();
  auto rec = [](const std::string& id) {
    history::RunRecord r;
    r.id = id;
    r.job_id = "daily";
    r.started_at = std::chrono::system_clock::now();
    r.status = tarnwell::history::RunStatus::Running;
    r.log = "--- configuração ---\n";
    return r;
  };
  const std::string live = "11111111-1111-4111-8111-111111111111";
  const std::string done = "22222222-2222-4222-8222-222222222222";
  const std::string dead = "33333333-3333-4333-8333-333333333333";
  const std::string old = "44444444-4444-4444-8444-444444444444";

  auto a = history::OpenSQLite(d.str());
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->InsertRun(bg, rec(live)));
  ASSERT_TRUE((*a)->InsertRun(bg, rec(done)));

  // A process that died with its run under way: here, a child that inserts and is killed.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto c = history::OpenSQLite(d.str());
    if (!c || !(*c)->InsertRun(bg, rec(dead))) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  }
  int wst = 0;
  ::waitpid(pid, &wst, 0);
  ASSERT_TRUE(WIFSIGNALED(wst));
  // A row from a version without locks.
  {
    auto c = history::OpenSQLite(d.str());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->InsertRun(bg, rec(old)));
    // Its lock went with a clean close, as a version without locks would leave it.
  }
  // "done" ends while another store is open.
  auto b = history::OpenSQLite(d.str());
  ASSERT_TRUE(b);
  auto doneRec = rec(done);
  doneRec.status = tarnwell::history::RunStatus::Success;
  doneRec.finished_at = std::chrono::system_clock::now();
  ASSERT_TRUE((*a)->UpdateRun(bg, doneRec));
  auto again = (*b)->MarkInterruptedRuns();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0) << "everything gone was marked when b opened";

  struct Want {
    std::string id, status;
    bool interrupted;
  } wants[] = {
      {live, "running", false}, {done, "success", false}, {dead, "failed", true}, {old, "failed", true}};
  for (const auto& w : wants) {
    auto r = (*b)->GetRun(bg, w.id);
    ASSERT_TRUE(r) << w.id;
    EXPECT_EQ(history::StatusText(r->status), w.status) << w.id;
    EXPECT_EQ(r->error == history::kInterruptedText, w.interrupted) << w.id << ": " << r->error;
    if (w.interrupted) {
      EXPECT_TRUE(r->log.starts_with("--- configuração ---\n")) << r->log;
      EXPECT_NE(r->log.find("--- resultado ---\nstatus: failed\nerro: "), std::string::npos) << r->log;
      EXPECT_TRUE(history::IsZero(r->finished_at)) << "nobody knows when it stopped";
    }
  }
  // The live run ends normally afterwards, and leaves no lock behind.
  auto liveRec = rec(live);
  liveRec.status = tarnwell::history::RunStatus::FailedGbak;
  ASSERT_TRUE((*a)->UpdateRun(bg, liveRec));
  EXPECT_EQ((*b)->GetRun(bg, live)->status, tarnwell::history::RunStatus::FailedGbak);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(d.path() / "running", ec)) << ec.message();
}

namespace {

// Every file under dir, leaving out the given subfolders.
std::set<std::string> filesOutside(const fs::path& dir, std::initializer_list<std::string> skip) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    bool skipped = false;
    for (const auto& s : skip) skipped |= rel == s;
    if (skipped) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(rel);
  }
  return out;
}

}  // namespace

// Keys with ".." or absolute paths, through every operation of the folder destination: nothing outside
// the folder is read, written, listed or deleted.
TEST(KeysOutside, FolderDestinationOperationsStayInside) {
  testenv::TempDir d;
  const Context bg = Context::Background();
  std::string base = d.str() + "/dest";
  std::string outside = d.str() + "/outside";
  fs::create_directories(base);
  fs::create_directories(outside);
  ASSERT_TRUE(platform::WriteFileAtomic(outside + "/secret.fbk", "não é da pasta destino", 0644));
  ASSERT_TRUE(platform::WriteFileAtomic(outside + "/20240101_000000.fbk", "nem esta", 0644));
  storage::LocalDestination dest(base);

  for (std::string key :
       {"../outside/secret.fbk", "a/../../outside/secret.fbk", "..\\outside\\secret.fbk",
        "/../outside/secret.fbk", "./../outside/secret.fbk", "a/b/../../../outside/secret.fbk"}) {
    SCOPED_TRACE(key);
    storage::StringBody body("substituto");
    EXPECT_FALSE(dest.Upload(bg, key, body, 10, nullptr));
    EXPECT_FALSE(dest.Head(bg, key));
    EXPECT_FALSE(dest.Delete(bg, key));
    // Retention of a series beside such a key would have the copy outside as an older one (checked below).
    std::string tmpl = key.substr(0, key.rfind("secret")) + "{timestamp}.fbk";
    if (auto series = pathlayout::RenderSeries(tmpl, {})) {
      (void)storage::ApplyRetention(bg, dest, *series, 1, "");
    }
    auto listed = dest.ListByPrefix(bg, key.substr(0, key.rfind("secret")));
    if (listed) {
      for (const auto& o : *listed) EXPECT_EQ(o.key.find("secret"), std::string::npos) << o.key;
    }
  }
  std::ifstream in(outside + "/secret.fbk");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "não é da pasta destino");
  EXPECT_EQ(filesOutside(d.path(), {"dest"}),
            (std::set<std::string>{"outside", "outside/secret.fbk", "outside/20240101_000000.fbk"}));

  // An absolute key lands inside the folder, under its own name.
  storage::StringBody body("dentro");
  ASSERT_TRUE(dest.Upload(bg, outside + "/abs.fbk", body, 6, nullptr));
  EXPECT_TRUE(fs::exists(base + outside + "/abs.fbk"));
  EXPECT_FALSE(fs::exists(outside + "/abs.fbk"));
  EXPECT_TRUE(dest.Head(bg, outside + "/abs.fbk"));
  EXPECT_TRUE(dest.Delete(bg, outside + "/abs.fbk"));
}

// Whole runs whose file names come from a configuration that tries to leave its folders.
TEST_F(RunFaults, RunFileNamesStayInsideTheirFolders) {
  struct Case {
    const char* name;
    std::function<void(config::File&)> edit;
    std::string status;  // how the run ends
  } cases[] = {
      {"template climbing out",
       [](config::File& f) { f.backup_jobs[0].path_template = "../../fora/{job_name}.fbk"; },
       "failed_upload"},
      {"template climbing out midway",
       [](config::File& f) { f.backup_jobs[0].path_template = "{prefix}/../../../fora/{job_name}.fbk"; },
       "failed_upload"},
      {"customer climbing out",
       [](config::File& f) {
         f.backup_jobs[0].customer = "../../fora";
         f.backup_jobs[0].path_template = "{prefix}/{customer}/{job_name}.fbk";
       },
       "failed_upload"},
      {"job name climbing out",
       [](config::File& f) {
         f.backup_jobs[0].name = "../../fora";
         f.backup_jobs[0].path_template = "{prefix}/{job_name}.fbk";
       },
       "failed_upload"},
      {"database path climbing out",
       [](config::File& f) { f.backup_jobs[0].path_template = "{prefix}/{database}.fbk"; }, "success"},
      {"absolute template",
       [this](config::File& f) { f.backup_jobs[0].path_template = dir.str() + "/fora/{job_name}.fbk"; },
       "success"},
      {"job id climbing out of staging",
       [](config::File& f) {
         f.backup_jobs[0].id = "../../fora";
         f.backup_jobs[0].path_template = "{prefix}/{job_name}.fbk";
       },
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The history (runs.db and its run locks) lives in the test folder too.
    auto before = filesOutside(dir.path(), {"dest", "staging", "running"});
    auto cfg = document();
    c.edit(*cfg);
    auto out = runJob(cfg, cfg->backup_jobs[0].id);
    ASSERT_TRUE(out.record) << out.err.error().Text();
    EXPECT_EQ(tarnwell::history::StatusText(out.record->status), c.status) << out.record->error;
    EXPECT_EQ(filesOutside(dir.path(), {"dest", "staging", "running"}), before)
        << "something was written outside";
    if (c.status == std::string("success")) {
      fs::path stored = fs::path(dest) / out.record->remote_key;
      EXPECT_TRUE(fs::exists(stored)) << stored;
      EXPECT_EQ(fs::relative(fs::weakly_canonical(stored), dest).string().find(".."), std::string::npos);
    }
    if (!out.record->local_path.empty()) {
      EXPECT_TRUE(fs::weakly_canonical(out.record->local_path).string().starts_with(staging + "/"))
          << out.record->local_path;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "fora"));
}
