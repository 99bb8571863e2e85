// Backups kept in an S3-compatible bucket (Amazon S3, Cloudflare R2, MinIO, …).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "storage/destination.h"
#include "storage/rates.h"
#include "storage/s3client.h"

namespace tarnwell::storage {

inline constexpr int64_t kPartSize = 5 << 20;
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int kPartsInFlight = 5;

// How Download cuts an object up. Memory does not grow with the window: each answer goes straight to the
// sink through the HTTP client's receive buffer. The defaults were chosen by measurement (bench/README.md).
struct DownloadShape {
  int workers = 4;                       // ranged GETs in flight
  int64_t window = 16 << 20;             // bytes asked by one GET
  int attempts = 3;                      // per range, each on top of the client's own retries
  std::chrono::milliseconds pause{250};  // before a range's second attempt; doubled before each later one
  int stallSeconds = 60;                 // an answer that moves nothing for this long is a passing failure
};

// Attached to the error of a download whose object changed under it (another entity tag, or 412).
struct ObjectChanged {};

// The part size for a body of size bytes: 5 MiB, or size/10000 + 1 when 5 MiB parts would reach 10000.
int64_t partSizeFor(int64_t size);

class S3Destination final : public Destination {
 public:
  S3Destination(std::unique_ptr<S3Client> client, std::string bucket, std::string prefix);

  Status Delete(const Context& ctx, const std::string& key) override;
  Result<HeadInfo> Head(const Context& ctx, const std::string& key) override;
  Result<std::vector<ObjectInfo>> ListByPrefix(const Context& ctx, const std::string& prefix) override;
  Status Test(const Context& ctx) override;
  std::string StoredKey(std::string_view key) const override { return fullKey(key); }
  // Ranged GETs in parallel, each tied to the entity tag Head gave (If-Match); progress is called on the
  // caller's thread. The first error that another attempt cannot cure ends it, naming the key and range.
  Result<int64_t> Download(const Context& ctx, const std::string& key, Sink& sink,
                           const ProgressFunc& progress) override;
  void SetDownloadShape(const DownloadShape& shape) { shape_ = shape; }
  // Each upload and each download then keeps to its rate, all its parallel requests together.
  void SetRates(Rates r) { rates_ = r; }
  // The checksum is the object's entity tag without its quotes. A body of known size reports its
  // progress as its parts are sent.
  Result<std::string> Upload(const Context& ctx, const std::string& key, Body& body, int64_t size,
                             const ProgressFunc& progress, const CommitGate& gate = nullptr) override;

  // The object key for a key or prefix: one leading "/" goes; the destination prefix leads unless the key
  // already begins with it.
  std::string fullKey(std::string_view key) const;
  const std::string& Bucket() const { return bucket_; }
  const std::string& Prefix() const { return prefix_; }
  S3Client& Client() { return *client_; }

 private:
  // The bucket's address, which names it among the uploads left open.
  std::string where() const;
  // Drops the multipart uploads an earlier failure left open in this bucket; failures wait for the next time.
  void dropOpenUploads(const Context& ctx);
  Result<std::string> putObject(const Context& ctx, const std::string& key, std::string data,
                                RateLimit* limit = nullptr);
  Result<std::string> putGated(const Context& ctx, const std::string& key, std::string data,
                               const CommitGate& gate, RateLimit* limit);
  // What one upload shares among its requests.
  struct Sending {
    RateLimit* limit = nullptr;
    ProgressFunc progress;
  };
  // The gate, when there is one, is asked between the last part and Complete; a refusal aborts.
  Result<std::string> multipart(const Context& ctx, const std::string& key, Body& body, int64_t partSize,
                                std::string first, std::string second, const CommitGate& gate,
                                const Sending& sending);

  std::unique_ptr<S3Client> client_;
  std::string bucket_;
  std::string prefix_;
  DownloadShape shape_;
  Rates rates_;
};

Result<std::unique_ptr<S3Destination>> NewS3FromProfile(const Context& ctx, const config::CloudProfile* profile,
                                                        std::shared_ptr<Clock> clock);
// The same with the keys given here (a form's, not yet saved) instead of the profile's saved ones.
Result<std::unique_ptr<S3Destination>> NewS3WithKeys(const config::CloudProfile& profile, const std::string& accessKey,
                                                     const std::string& secretKey, std::shared_ptr<Clock> clock);

}  // namespace tarnwell::storage
