// One stage of a backup run, on real files, for bench/run to time against the standard tools.
//   fastpath_bench gzip SRC DST                 CompressGzip (all cores)
//   fastpath_bench gzip1 SRC DST                CompressGzip on one thread
//   fastpath_bench zip SRC DST                  CompressZipAES; password from TARNWELL_BENCH_PASSWORD
// For experiments, TARNWELL_BENCH_GZIP_BLOCK, _THREADS and _INFLIGHT override the gzip options.
// Prints nothing on success; an error goes to stderr with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/gzip_parallel.h"

using namespace tarnwell;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  Status st = Fail(Error("usage: fastpath_bench gzip|gzip1|zip SRC DST"));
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
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
