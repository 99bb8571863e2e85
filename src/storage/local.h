// Backups kept in a folder (a local disk or a mounted share).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/destination.h"
#include "storage/rates.h"

namespace tarnwell::storage {

class LocalDestination final : public Destination {
 public:
  explicit LocalDestination(std::string basePath) : basePath_(std::move(basePath)) {}

  Status Delete(const Context& ctx, const std::string& key) override;
  Result<HeadInfo> Head(const Context& ctx, const std::string& key) override;
  Result<std::vector<ObjectInfo>> ListByPrefix(const Context& ctx, const std::string& prefix) override;
  Status Test(const Context& ctx) override;
  std::string StoredKey(std::string_view key) const override { return normalizeKey(key); }
  Result<int64_t> Download(const Context& ctx, const std::string& key, Sink& sink,
                           const ProgressFunc& progress) override;
  // Each upload's writes and each download's reads then keep to their rate, waiting by clock (null: the
  // system's); a wait ends early when the context does.
  void SetRates(Rates r, std::shared_ptr<Clock> clock) {
    rates_ = r;
    clock_ = clock ? std::move(clock) : SystemClock();
  }
  // The checksum is the first 16 hex digits of the SHA-256 of the bytes written. Progress goes by the
  // bytes written when size is known.
  Result<std::string> Upload(const Context& ctx, const std::string& key, Body& body, int64_t size,
                             const ProgressFunc& progress, const CommitGate& gate = nullptr) override;

  const std::string& BasePath() const { return basePath_; }
  // The absolute path of key inside the folder; keys with ".." or that would leave the folder fail.
  Result<std::string> absPath(const std::string& key) const;

 private:
  std::unique_ptr<RateLimit> limitFor(int64_t bytesPerSecond) const {
    return clock_ ? LimitFor(*clock_, bytesPerSecond) : nullptr;
  }

  std::string basePath_;
  Rates rates_;
  std::shared_ptr<Clock> clock_;
};

Result<std::unique_ptr<LocalDestination>> NewLocalFromProfile(const config::CloudProfile* profile);

// Fails with "espaço insuficiente no destino: …" when the folder's volume has fewer than size bytes
// available to us; skipped when size <= 0 or the volume cannot be asked.
Status ensureFreeSpace(const std::string& folder, int64_t size);
// Reads the saved file back and checks its size and hash.
Status verifyLocalFile(const std::string& path, int64_t size, const std::string& checksum);

// Bytes available to the calling user on the volume of folder (statvfs); nullopt when it cannot be asked.
// Replaceable by tests.
extern std::function<std::optional<uint64_t>(const std::string& folder)> freeBytes;

}  // namespace tarnwell::storage
