// Backups kept in an S3-compatible bucket (Amazon S3, Cloudflare R2, MinIO, …).
#pragma once

#include <memory>
#include <string>

#include "storage/destination.h"
#include "storage/s3client.h"

namespace tarnwell::storage {

inline constexpr int64_t kPartSize = 5 << 20;
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int kPartsInFlight = 5;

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
  Result<int64_t> Download(const Context& ctx, const std::string& key, Sink& sink,
                           const ProgressFunc& progress) override;
  // The checksum is the object's entity tag without its quotes.
  Result<std::string> Upload(const Context& ctx, const std::string& key, Body& body, int64_t size,
                             const ProgressFunc& progress) override;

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
  Result<std::string> putObject(const Context& ctx, const std::string& key, std::string data);
  Result<std::string> multipart(const Context& ctx, const std::string& key, Body& body, int64_t partSize,
                                std::string first, std::string second);

  std::unique_ptr<S3Client> client_;
  std::string bucket_;
  std::string prefix_;
};

Result<std::unique_ptr<S3Destination>> NewS3FromProfile(const Context& ctx,
                                                        const config::CloudProfile* profile);

}  // namespace tarnwell::storage
