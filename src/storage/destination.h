// The one contract through which the system stores and inspects backup files, whatever the place.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/file.h"

namespace tarnwell::storage {

struct ObjectInfo {
  std::string key;  // local: path below the base folder with "/"; S3: the full object key
  int64_t size = 0;
  std::string last_modified;  // UTC, RFC 3339 with whole seconds and "Z"; empty when unknown
  bool operator==(const ObjectInfo&) const = default;
};

struct HeadInfo {
  int64_t size = 0;
  std::string checksum;  // empty when the destination has none to offer
};

// Called with 0 before the first byte and 100 when the stored copy is in place.
using ProgressFunc = std::function<void(int percent)>;

// Asked once every byte of an upload is sent and before the copy becomes visible under its key. An error
// drops the upload (nothing appears under the key, nothing is left half-made) and Upload returns it.
using CommitGate = std::function<Status()>;

// What Upload reads: a byte stream read to its end. A regular file also offers its size and reads at an
// offset, so an uploader can read several windows of it at once.
class Body {
 public:
  virtual ~Body() = default;
  // The next bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Bytes from where reading started to the end, when the body knows it.
  virtual std::optional<int64_t> Size() const { return std::nullopt; }
  // Reads at off (counted from where reading started) without moving the stream. Safe from several threads.
  // Only for bodies whose Size() is known.
  virtual Result<size_t> ReadAt(int64_t off, std::span<char> buf);
  // After windows were read with ReadAt: the stream stands at its end, as if read through.
  virtual void SkipToEnd() {}
};

// An open file from its current position. The file stays the caller's; it is never closed here.
class FileBody final : public Body {
 public:
  explicit FileBody(platform::File& f);
  Result<size_t> Read(std::span<char> buf) override;
  std::optional<int64_t> Size() const override { return size_; }
  Result<size_t> ReadAt(int64_t off, std::span<char> buf) override;
  void SkipToEnd() override;

 private:
  platform::File& f_;
  int64_t start_ = 0;
  std::optional<int64_t> size_;  // known for a regular file
};

// Bytes in memory.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  std::optional<int64_t> Size() const override { return int64_t(data_.size()); }
  Result<size_t> ReadAt(int64_t off, std::span<char> buf) override;
  void SkipToEnd() override { pos_ = data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Any std::istream, read straight through (no size, no random access).
class StreamBody final : public Body {
 public:
  explicit StreamBody(std::istream& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::istream& in_;
};

// Where Download puts the bytes: windows at offsets, possibly from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status WriteAt(int64_t off, std::span<const char> data) = 0;
};

// An open file, written at offsets. The file stays the caller's; it is never closed here.
class FileSink final : public Sink {
 public:
  explicit FileSink(platform::File& f) : f_(f) {}
  Status WriteAt(int64_t off, std::span<const char> data) override;

 private:
  platform::File& f_;
};

class Destination {
 public:
  virtual ~Destination() = default;
  virtual Status Delete(const Context& ctx, const std::string& key) = 0;
  virtual Result<HeadInfo> Head(const Context& ctx, const std::string& key) = 0;
  virtual Result<std::vector<ObjectInfo>> ListByPrefix(const Context& ctx, const std::string& prefix) = 0;
  virtual Status Test(const Context& ctx) = 0;
  // The key as ListByPrefix gives it back, once the destination has placed it (its own folder, slashes).
  virtual std::string StoredKey(std::string_view key) const = 0;
  // Copies the stored copy of key into sink from offset 0 and returns its byte count; progress from 0 to
  // 100. A key that is not there fails as Head does.
  virtual Result<int64_t> Download(const Context& ctx, const std::string& key, Sink& sink,
                                   const ProgressFunc& progress) = 0;
  // Stores body under key; size is the expected byte count (0 or less: unknown). Returns the checksum
  // that Head gives back for the same copy (or one Head does not give, for folders). With a gate, the
  // copy becomes visible only when the gate lets it; without one, as soon as it is stored.
  virtual Result<std::string> Upload(const Context& ctx, const std::string& key, Body& body, int64_t size,
                                     const ProgressFunc& progress, const CommitGate& gate = nullptr) = 0;
};

// The destination for a profile: a folder for provider "local", an S3-compatible bucket otherwise.
// profile may be null ("perfil de destino nulo"). clock: a bucket's signing times and waits.
Result<std::unique_ptr<Destination>> NewFromProfile(const Context& ctx, const config::CloudProfile* profile,
                                                    std::shared_ptr<Clock> clock);

// The key is not at the destination (a folder's missing file, a bucket's 404, …).
bool IsMissing(const Error& e);

// A name for a destination test's probe, ".probe/<random>.txt": two tests at once never share one.
Result<std::string> ProbeName();

// True when both credential references name the AWS command-line session ("aws-default").
bool UsesAmbientAWS(const config::CloudProfile* profile);

// "Key" normalisation shared by both destinations: one leading "/" goes, backslashes become "/".
std::string normalizeKey(std::string_view key);

}  // namespace tarnwell::storage
