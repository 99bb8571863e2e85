// One stage of a backup run, on real files, for bench/run to time against the standard tools.
//   fastpath_bench gzip SRC DST                 CompressGzip (all cores)
//   fastpath_bench gzip1 SRC DST                CompressGzip on one thread
//   fastpath_bench zip SRC DST                  CompressZipAES; password from TARNWELL_BENCH_PASSWORD
//   fastpath_bench local SRC DIR KEY            local folder Upload: write + hash, flush, read back
//   fastpath_bench s3 SRC ENDPOINT BUCKET KEY   S3 Upload (path style); keys from
//   TARNWELL_BENCH_S3_KEY/SECRET
// Prints nothing on success; an error goes to stderr with exit status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/gzip_parallel.h"
#include "secrets/secrets.h"
#include "storage/destination.h"

using namespace tarnwell;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Status upload(const config::CloudProfile& profile, const std::string& src, const std::string& key) {
  auto dest = storage::NewFromProfile(Context::Background(), &profile);
  if (!dest) return Fail(dest.error());
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno).Wrapf("open {}", src));
  storage::FileBody body(fd);
  auto sum = (*dest)->Upload(Context::Background(), key, body, body.Size().value_or(0), nullptr);
  ::close(fd);
  if (!sum) return Fail(sum.error());
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  Status st = Fail(Error("usage: fastpath_bench gzip|gzip1|zip|local|s3 ARGS…"));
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
  } else if (a.size() == 4 && a[0] == "local") {
    st = upload({.provider = "local", .base_path = a[2]}, a[1], a[3]);
  } else if (a.size() == 5 && a[0] == "s3") {
    secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
    (void)secrets::Set("bench/access", env("TARNWELL_BENCH_S3_KEY"));
    (void)secrets::Set("bench/secret", env("TARNWELL_BENCH_S3_SECRET"));
    st = upload({.provider = "s3",
                 .endpoint = a[2],
                 .region = "us-east-1",
                 .bucket = a[3],
                 .path_style = true,
                 .access_key_ref = "bench/access",
                 .secret_ref = "bench/secret"},
                a[1], a[4]);
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
