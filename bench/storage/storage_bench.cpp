// One measured operation per run, so the driver (storage_bench.py) can time it and read its peak memory
// exactly as it does for the reference tool.
//   storage_bench s3-upload ENDPOINT BUCKET ACCESS SECRET FILE KEY
//   storage_bench local-save FILE DIR
//   storage_bench history N     (prints the timings of list and prune over N runs)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "history/sqlite_store.h"
#include "storage/local.h"
#include "storage/s3.h"

using namespace tarnwell;

namespace {

// Runs the one operation named by the first argument and turns its outcome into an exit status.
// main passes the arguments after the mode name to s3Upload or localSave, which open a file, wrap
// it in a FileBody, give it to a destination's Upload and print the string that comes back.
// history needs no input file: it fills a database in a new temporary folder, reopens it, times
// single store calls with msSince and prints one line of JSON.
double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// main passes argv + 2, so a[0] is ENDPOINT and a[5] is KEY; its argc == 8 test is what guarantees
// these six entries.
int s3Upload(char** a) {
  storage::Credentials c{a[2], a[3], "", "static", false, {}};
  auto client = storage::S3Client::New(
      {"us-east-1", a[0], true, std::make_shared<storage::StaticCredentialsProvider>(c)});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().Text().c_str()), 1;
  storage::S3Destination d(std::move(*client), a[1], "");
  auto f = platform::File::Open(a[4], platform::File::Mode::Read);
  if (!f) return std::fprintf(stderr, "%s\n", f.error().Text().c_str()), 1;
  storage::FileBody body(*f);
  auto tag = d.Upload(Context::Background(), a[5], body, *body.Size(), nullptr);
  if (!tag) return std::fprintf(stderr, "%s\n", tag.error().Text().c_str()), 1;
  std::printf("%s\n", tag->c_str());
  return 0;
}

int localSave(char** a) {
  storage::LocalDestination d(a[1]);
  auto f = platform::File::Open(a[0], platform::File::Mode::Read);
  if (!f) return std::fprintf(stderr, "%s\n", f.error().Text().c_str()), 1;
  storage::FileBody body(*f);
  // The key is fixed, so repeated runs on the same DIR write under the same name.
  auto sum = d.Upload(Context::Background(), "bench/copy.fbk", body, *body.Size(), nullptr);
  if (!sum) return std::fprintf(stderr, "%s\n", sum.error().Text().c_str()), 1;
  std::printf("%s\n", sum->c_str());
  return 0;
}

int history(int n) {
  char tmpl[] = "/tmp/tarnwell-bench-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so tmpl has to be a writable array. The
  // folder stays after the run, and its path is printed as "dir" for the driver.
  std::string dir = ::mkdtemp(tmpl);
  {
    // Filled in one transaction: the figure is about reading and pruning, not about n separate commits.
    auto s = history::OpenSQLite(dir);
    // Nothing else in this function creates the runs table, so the store has to be opened before
    // the raw connection below inserts into it.
    if (!s) return std::fprintf(stderr, "%s\n", s.error().Text().c_str()), 1;
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/runs.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO runs (id, job_id, started_at, finished_at, status, local_path, remote_key, size, "
        "checksum, gbak_exit, upload_ms, error, log) VALUES (?, ?, ?, ?, 'success', '/s/x.fbk', "
        "'c/x.fbk', 123456, 'abcdef0123456789', 0, 1500, '', ?)",
        -1, &st, nullptr);
    std::string log(4000, 'l');  // a realistic technical log per run
    for (int i = 0; i < n; i++) {
      // Starts are one minute apart, so no two runs share a start time: i = 1500 falls at
      // 2020-01-02T01:00:00Z.
      auto t = *ParseRFC3339("2020-01-01T00:00:00Z") + std::chrono::minutes(i);
      // The index in hex makes the id unique and easy to rebuild: i = 255 gives
      // 000000ff-0000-4000-8000-000000000000. GetRun below depends on this same format.
      std::string id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
      // Runs go round ten jobs, so job3 gets i = 3, 13, 23 and so on, a tenth of the history.
      std::string job = fmt::format("job{}", i % 10);
      std::string a = history::FormatRunTime(t), b = history::FormatRunTime(t + std::chrono::seconds(90));
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, job.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, a.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, b.c_str(), -1, SQLITE_TRANSIENT);
      // The log outlives the loop, so SQLite may read it in place. The four strings above die with
      // each pass and are bound as SQLITE_TRANSIENT, which makes SQLite copy them.
      sqlite3_bind_text(st, 5, log.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    // sqlite3_close refuses to close a connection that still has an unfinalized statement, so this
    // comes first.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // A copy for the reference run of the same statements (the driver runs sqlite3 on it).
  std::filesystem::copy_file(dir + "/runs.db", dir + "/reference.db");
  auto t0 = std::chrono::steady_clock::now();
  // The store that created the file went away with the block above, so this times opening a filled
  // database afresh.
  auto s = history::OpenSQLite(dir);
  double open = msSince(t0);
  Context bg = Context::Background();
  t0 = std::chrono::steady_clock::now();
  auto recent = (*s)->ListRecent(bg, 0);
  double listRecent = msSince(t0);
  t0 = std::chrono::steady_clock::now();
  auto job = (*s)->ListRuns(bg, "job3", 0);
  double listJob = msSince(t0);
  t0 = std::chrono::steady_clock::now();
  auto get = (*s)->GetRun(bg, fmt::format("{:08x}-0000-4000-8000-000000000000", n / 2));
  double getRun = msSince(t0);
  t0 = std::chrono::steady_clock::now();
  auto one = (*s)->PruneRuns(bg, n - 1);  // what every run does: one run over the limit goes
  double pruneOne = msSince(t0);
  t0 = std::chrono::steady_clock::now();
  // This starts from what the previous prune left: with n = 1000, 999 runs are there and 899 go.
  auto pr = (*s)->PruneRuns(bg, 100);
  double prune = msSince(t0);
  auto left = (*s)->ListRecent(bg, 1000);
  // The limit of 0 passed above is expected to give 20 recent runs and 50 runs of one job. job3
  // reaches 50 only at i = 493, so N must be at least 494 or the bench reports a failure. The last
  // listing asks for up to 1000 so that runs left over beyond 100 would show.
  if (!recent || recent->size() != 20 || !job || job->size() != 50 || !get || !one || !pr || !left ||
      left->size() != 100) {
    std::fprintf(stderr, "history bench: unexpected results\n");
    return 1;
  }
  std::printf(
      "{\"runs\": %d, \"open_ms\": %.2f, \"list_recent_ms\": %.2f, \"list_job_ms\": %.2f, "
      "\"get_run_ms\": %.2f, \"prune_one_ms\": %.2f, \"prune_to_100_ms\": %.2f, \"dir\": \"%s\"}\n",
      n, open, listRecent, listJob, getRun, pruneOne, prune, dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "s3-upload" && argc == 8) return s3Upload(argv + 2);
  if (what == "local-save" && argc == 4) return localSave(argv + 2);
  if (what == "history" && argc == 3) return history(std::atoi(argv[2]));
  std::fprintf(stderr,
               "usage: storage_bench s3-upload ENDPOINT BUCKET ACCESS SECRET FILE KEY | "
               "local-save FILE DIR | history N\n");
  return 2;
}
