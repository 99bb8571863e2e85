// The forms a backup is stored in: the plain .fbk, gzip (.fbk.gz) or a ZIP with one WinZip AES-256
// entry (.fbk.zip); and the way back to a .fbk for a restore test.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "config/config.h"
#include "platform/file.h"

namespace tarnwell::backup {

enum class ArchiveKind { ArchiveNone = 0, ArchiveGzip = 1, ArchiveZipAES = 2 };

// ".fbk.gz", ".fbk.zip" or ".fbk".
std::string ArchiveExt(ArchiveKind kind);
std::string ApplyArchiveExt(const std::string& key, ArchiveKind kind);
// The job's archive password; empty (and no error) without a job or a reference.
Result<std::string> ArchivePassword(const config::BackupJob* job);

Status CompressFile(const std::string& src, const std::string& dst, ArchiveKind kind, const std::string& password);
// One gzip member at level 9, FNAME = the source's base name, MTIME 0.
Status CompressGzip(const std::string& src, const std::string& dst);
// One Deflate entry named after the source, WinZip AES-256 (AE-2), the source's time and mode.
Status CompressZipAES(const std::string& src, const std::string& dst, const std::string& password);

// gzip of a .fbk while gbak is still writing it: the compression keeps pace with the backup instead of
// starting after it. Finish() proves the archive covers the whole file as it finally stands (same
// length, same CRC-32 read afresh); any doubt is an error, and the caller compresses the file again.
class GzipFollower {
 public:
  // Starts at once; waits for `src` to appear. `dst` is removed first.
  GzipFollower(std::string src, std::string dst);
  ~GzipFollower();  // Abort() unless finished
  GzipFollower(const GzipFollower&) = delete;
  GzipFollower& operator=(const GzipFollower&) = delete;

  // The writer ended well: compress to the end and check the archive against the file.
  Status Finish();
  // The writer failed: stop and remove the archive.
  void Abort();
  // Bytes of the file compressed so far.
  uint64_t BytesRead() const { return read_; }

 private:
  void run();
  Result<size_t> read(unsigned char* p, size_t n);

  std::string src_, dst_;
  std::atomic<bool> writerDone_{false}, abort_{false};
  platform::File in_;  // src_, once it exists
  std::atomic<uint64_t> read_{0};
  Status result_ = Ok();
  std::thread thread_;
};

// Both write the archive path + ".verify.fbk" and return that path.
Result<std::string> DecompressGzipToTemp(const std::string& archive);
Result<std::string> DecompressZipAESToTemp(const std::string& archive, const std::string& password);
// By the archive's ending: a ".gz" or ".zip" unpacked beside it as above, anything else is returned as it is.
Result<std::string> Unpack(const std::string& archive, const std::string& password);

}  // namespace tarnwell::backup
