// One stage of a backup run, on real files, for bench/run to time against the standard tools.
//   fastpath_bench gzip SRC DST                 CompressGzip (all cores)
//   fastpath_bench gzip1 SRC DST                CompressGzip on one thread
//   fastpath_bench zip SRC DST                  CompressZipAES; password from TARNWELL_BENCH_PASSWORD
//   fastpath_bench restore-test FBK DATABASE    the restore test of a finished .fbk as a run makes it (the
//                                               live DATABASE on this machine gives the size to expect;
//                                               ISC_USER, ISC_PASSWORD); prints where its database went
// For experiments, TARNWELL_BENCH_GZIP_BLOCK, _THREADS and _INFLIGHT override the gzip options.
// Prints nothing on success; an error goes to stderr with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/gzip_parallel.h"
#include "backup/restore_test.h"

using namespace tarnwell;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  Status st = Fail(Error("usage: fastpath_bench gzip|gzip1|zip|restore-test SRC DST"));
  if (a.size() == 3 && a[0] == "gzip") {
    backup::GzipOptions opt;
    if (auto b = env("TARNWELL_BENCH_GZIP_BLOCK"); !b.empty()) opt.blockSize = std::stoul(b);
    if (auto t = env("TARNWELL_BENCH_GZIP_THREADS"); !t.empty()) opt.threads = unsigned(std::stoul(t));
    if (auto f = env("TARNWELL_BENCH_GZIP_INFLIGHT"); !f.empty())
      opt.inFlightPerThread = unsigned(std::stoul(f));
    st = backup::CompressGzipWith(a[1], a[2], opt);
  } else if (a.size() == 3 && a[0] == "gzip1") {
    st = backup::CompressGzipWith(a[1], a[2], {.threads = 1});
  } else if (a.size() == 3 && a[0] == "zip") {
    st = backup::CompressZipAES(a[1], a[2], env("TARNWELL_BENCH_PASSWORD"));
  } else if (a.size() == 3 && a[0] == "restore-test") {
    config::FirebirdProfile p;
    p.host = "localhost";
    p.database = a[2];
    p.user = env("ISC_USER").empty() ? "SYSDBA" : env("ISC_USER");
    auto r = backup::RestoreTest(p, env("ISC_PASSWORD"), a[1], nullptr);
    std::printf("%s\n", r.medium.c_str());
    st = r.err;
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
