// An upload of a staged file that runs beside other work and keeps its copy only when that work lets it:
// the bytes go out on a thread of their own, and the copy appears at the destination once Allow is called.
// Refuse, or the end of the context, drops it, leaving nothing at the destination.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "storage/destination.h"

namespace tarnwell::backup {

// The staged file at path, stored under key as Destination::Upload does.
Result<std::string> UploadFile(const Context& ctx, storage::Destination& dest, const std::string& key,
                               const std::string& path, int64_t size, const storage::ProgressFunc& progress,
                               const storage::CommitGate& gate = nullptr);

class GatedUpload {
 public:
  using Duration = std::chrono::steady_clock::duration;

  struct Outcome {
    Result<std::string> checksum;  // as Destination::Upload returns it
    Duration elapsed{};            // the whole upload, from its start to its end
    Duration waited{};             // of which spent with every byte sent, waiting for the decision
  };

  // Starts at once. progress is called from the upload's thread.
  GatedUpload(const Context& ctx, storage::Destination& dest, std::string key, std::string path, int64_t size,
              storage::ProgressFunc progress);
  // Refuses an undecided upload, then waits for its thread.
  ~GatedUpload();
  GatedUpload(const GatedUpload&) = delete;
  GatedUpload& operator=(const GatedUpload&) = delete;

  // The first decision counts; a refusal also stops the bytes still being sent.
  void Allow();
  void Refuse(const Error& why);
  // Waits for the upload to end. Call it once, after deciding.
  Outcome Wait();

 private:
  void run(storage::Destination& dest, const std::string& key, const std::string& path, int64_t size,
           const storage::ProgressFunc& progress);
  Status gate();
  bool decide(Status verdict);

  Context work_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Status> verdict_;
  Outcome outcome_{Fail(Error("upload not finished"))};
  std::jthread thread_;  // last: it starts once everything above is in place
};

}  // namespace tarnwell::backup
