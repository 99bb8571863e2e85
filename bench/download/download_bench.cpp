// One S3 download per run, through S3Destination::Download as the program makes it, so the driver (run.py)
// can time it and read its peak memory exactly as it does for `aws s3 cp`.
//   download_bench ENDPOINT BUCKET KEY FILE [WORKERS WINDOW_MIB]
// The key pair comes from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, never from the arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "storage/s3.h"

using namespace tarnwell;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: download_bench ENDPOINT BUCKET KEY FILE [WORKERS WINDOW_MIB]\n");
    return 2;
  }
  const char* ak = std::getenv("AWS_ACCESS_KEY_ID");
  const char* sk = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (!ak || !sk) return std::fprintf(stderr, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are needed\n"), 2;
  storage::Credentials c{ak, sk, "", "static", false, {}};
  auto client = storage::S3Client::New(
      {"us-east-1", argv[1], true, std::make_shared<storage::StaticCredentialsProvider>(c)});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().Text().c_str()), 1;
  storage::S3Destination d(std::move(*client), argv[2], "");
  if (argc == 7) {
    storage::DownloadShape shape;
    shape.workers = std::atoi(argv[5]);
    shape.window = int64_t(std::atoi(argv[6])) << 20;
    d.SetDownloadShape(shape);
  }
  auto f = platform::File::Open(argv[4], platform::File::Mode::Create, 0600);
  if (!f) return std::fprintf(stderr, "%s: %s\n", argv[4], f.error().Text().c_str()), 1;
  storage::FileSink sink(*f);
  auto n = d.Download(Context::Background(), argv[3], sink, nullptr);
  (void)f->Close();
  if (!n) return std::fprintf(stderr, "%s\n", n.error().Text().c_str()), 1;
  std::printf("%lld\n", static_cast<long long>(*n));
  return 0;
}
