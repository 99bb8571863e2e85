// One upload per run, so the driver (run.py) can time it whole:
//   upload_bench s3 ENDPOINT BUCKET KEY FILE KBPS   through the destination a profile makes, with its limit
//   upload_bench folder DIR FILE KBPS
//   upload_bench plain ENDPOINT BUCKET KEY FILE     an S3Destination made by hand: no profile, no limit
// KBPS is the profile's max_upload_kbps (KB of 1024 bytes; 0: no limit). The key pair comes from
// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, never from the arguments. Prints the checksum and the
// seconds the upload took inside the process. The same source also builds in a tree from before the limit
// (run.py --before), where only "plain" exists: one program timed against both libraries.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/local.h"
#include "storage/s3.h"

using namespace tarnwell;

namespace {

int upload(storage::Destination& d, const char* file, const char* key) {
  auto f = platform::File::Open(file, platform::File::Mode::Read);
  if (!f) return std::fprintf(stderr, "%s: %s\n", file, f.error().Text().c_str()), 1;
  storage::FileBody body(*f);
  auto t = std::chrono::steady_clock::now();
  auto sum = d.Upload(Context::Background(), key, body, *body.Size(), nullptr);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  if (!sum) return std::fprintf(stderr, "%s\n", sum.error().Text().c_str()), 1;
  std::printf("%s %.3f\n", sum->c_str(), s);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: upload_bench s3 ENDPOINT BUCKET KEY FILE KBPS | folder DIR FILE KBPS | plain ENDPOINT "
               "BUCKET KEY FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  const char* ak = std::getenv("AWS_ACCESS_KEY_ID");
  const char* sk = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (what != "folder" && (!ak || !sk)) {
    return std::fprintf(stderr, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are needed\n"), 2;
  }
  if (what == "plain" && argc == 6) {
    storage::Credentials c{ak, sk, "", "static", false, {}};
    auto client = storage::S3Client::New(
        {"us-east-1", argv[2], true, std::make_shared<storage::StaticCredentialsProvider>(c)});
    if (!client) return std::fprintf(stderr, "%s\n", client.error().Text().c_str()), 1;
    storage::S3Destination d(std::move(*client), argv[3], "");
    return upload(d, argv[5], argv[4]);
  }
#if __has_include("storage/rates.h")
  config::CloudProfile p;
  if (what == "s3" && argc == 7) {
    p.provider = "minio";
    p.endpoint = argv[2];
    p.path_style = true;
    p.bucket = argv[3];
    p.max_upload_kbps = std::atoll(argv[6]);
    auto d = storage::NewS3WithKeys(p, ak, sk, SystemClock());
    if (!d) return std::fprintf(stderr, "%s\n", d.error().Text().c_str()), 1;
    return upload(**d, argv[5], argv[4]);
  }
  if (what == "folder" && argc == 5) {
    p.provider = "local";
    p.base_path = argv[2];
    p.max_upload_kbps = std::atoll(argv[4]);
    auto d = storage::NewFromProfile(Context::Background(), &p, SystemClock());
    if (!d) return std::fprintf(stderr, "%s\n", d.error().Text().c_str()), 1;
    return upload(**d, argv[3], "bench/upload.bin");
  }
#endif
  return usage();
}
