// One S3 object copied into a sink by ranged GETs in parallel: the work behind S3Destination::Download.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "storage/s3.h"

namespace tarnwell::storage {

class RangedDownload {
 public:
  // key is the full object key; head is what HeadObject said of it just before. Every range, retries
  // included, is read through limit when there is one.
  RangedDownload(const Context& ctx, S3Client& client, std::string bucket, std::string key, HeadInfo head,
                 Sink& sink, DownloadShape shape, RateLimit* limit = nullptr);

  // Every window into the sink; returns the byte count. progress is called on this thread only.
  Result<int64_t> Run(const ProgressFunc& progress);

  struct Range {
    int64_t off = 0, len = 0;
  };

 private:
  class WindowSink;
  enum class Verdict { ok, retry, fatal };
  struct Outcome {
    Verdict verdict = Verdict::ok;
    std::optional<Error> err;
  };

  void reportUntilDone(const ProgressFunc& progress);
  void worker();
  std::optional<Range> nextRange();
  Status fetch(const Range& r);
  Outcome fetchOnce(const Range& r, int64_t& credited);
  Outcome judgeAnswer(const Range& r, const S3Response& resp) const;
  Outcome judgeFailure(const Error& e, const WindowSink& into) const;
  void credit(int64_t bytes);
  void fail(Error e);
  int percent() const;
  Error rangeError(const Range& r, const Error& cause) const;

  S3Client& client_;
  const std::string bucket_, key_;
  const HeadInfo head_;
  Sink& sink_;
  DownloadShape shape_;
  RateLimit* const limit_;
  const Context ctx_;
  Context work_;  // ends the other workers at the first failure

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_ = 0;  // offset of the first window no worker has taken
  int running_ = 0;   // workers still going
  std::optional<Error> failure_;
  std::atomic<int64_t> done_{0};  // bytes in the sink, each counted once whatever the retries
};

}  // namespace tarnwell::storage
