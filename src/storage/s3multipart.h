// One multipart upload as its own steps: begun on the server, its parts sent by a few senders with memory
// bounded, then completed (the object appears only now) or aborted (no parts left behind).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/destination.h"
#include "storage/s3client.h"

namespace tarnwell::storage {

// An abort is tried even when the caller's context has ended, within this time.
inline constexpr auto kAbortTimeout = std::chrono::seconds(30);

class MultipartUpload {
 public:
  // where: the bucket's address, under which an upload the server did not let us abort is remembered.
  MultipartUpload(S3Client& client, std::string bucket, std::string key, std::string where);
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;

  // Every part's bytes, retries included, through this limit (null: none); set before sending.
  void Pace(RateLimit* limit) { limit_ = limit; }
  // While SendWindows runs, the share of the body sent, from 1 to 99, on the caller's thread.
  void Report(ProgressFunc progress) { progress_ = std::move(progress); }

  Status Begin(const Context& ctx);
  // The parts of a body that can be read at any offset: windows of partSize, read while sent.
  Status SendWindows(const Context& ctx, Body& body, int64_t partSize);
  // The parts of a body read straight through: first and second already read, the rest read here, never
  // more parts in memory than senders can take.
  Status SendStream(const Context& ctx, Body& body, int64_t partSize, std::string first, std::string second);
  // The object's tag once the server put the parts together.
  Result<std::string> Complete(const Context& ctx);
  // Drops the upload, even when the caller's context has ended; returns cause, naming the abort's own
  // failure when the server never answered (the upload is then remembered for the next upload).
  Error Abort(const Error& cause);

 private:
  struct Part {
    int number = 0;
    int64_t offset = 0, length = 0;  // window of a random-access body
    std::string data;                // or the bytes, for a body read straight through
    bool inMemory = false;
    std::string etag;
    std::string crc;
    int64_t credited = 0;  // bytes of it counted as sent, across attempts; its sender's alone
  };
  // Senders take parts from the queue until it is closed; feed pushes them.
  Status sendAll(const Context& ctx, Body& body, bool windows, const std::function<void()>& feed);
  void sender(Body& body, bool windows);
  Status sendPart(Part& p, Body& body, std::vector<char>& crcBuf);
  void push(std::unique_ptr<Part> p);
  void fail(Error e);
  void credit(Part& p, int64_t upTo);
  int percent() const;
  // Until every part is done: progress from this thread alone, so it never goes back and no lock is held
  // while it runs.
  void reportUntilDone();

  S3Client& client_;
  const std::string bucket_, key_, where_;
  std::string uploadID_;
  Context work_ = Context::Background();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Part>> parts_;  // every part, in order (addresses stay put)
  std::deque<Part*> queue_;                  // parts waiting for a sender
  size_t unfinished_ = 0;                    // queued or being sent
  bool closed_ = false;
  std::optional<Error> failure_;
  std::vector<std::string> spare_;  // buffers of finished in-memory parts, for reuse

  RateLimit* limit_ = nullptr;
  ProgressFunc progress_;
  int64_t total_ = 0;             // the body's size, when progress is reported
  std::atomic<int64_t> sent_{0};  // bytes sent, each counted once whatever the retries
};

}  // namespace tarnwell::storage
