// A named pipe another process writes into (the database server writing a backup), copied into a file of
// ours as it comes. When we stop reading, the writer's next write fails: closing our end is how a copy the
// other process does for us is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/file.h"

namespace tarnwell::platform {

class FifoReader {
 public:
  // Makes the pipe at fifo (owner this user, the given group, 0660: the folder decides who reaches it),
  // creates `to` (0600) and copies into it on a thread of its own until the writer closes its end.
  static Result<std::unique_ptr<FifoReader>> Start(const std::string& fifo, const std::string& to,
                                                   std::uint32_t group);
  ~FifoReader();  // Abort() unless finished
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // The writer is done, or never came: reads what is left and returns the bytes copied, or why the copy
  // failed. The pipe is removed.
  Result<int64_t> Finish();
  // Stops reading at once; the pipe is removed.
  void Abort();
  int64_t Bytes() const { return bytes_; }

 private:
  FifoReader(std::string fifo, File to, std::intptr_t from) : fifo_(std::move(fifo)), to_(std::move(to)), from_(from) {}
  void run();
  void stop(bool finishing);

  std::string fifo_;
  File to_;
  std::intptr_t from_ = -1;  // the pipe's read end, as the system names it
  std::atomic<bool> finishing_{false}, abort_{false};
  std::atomic<int64_t> bytes_{0};
  Status result_ = Ok();
  std::thread thread_;
};

}  // namespace tarnwell::platform
