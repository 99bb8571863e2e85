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

// On Finish's error when not one byte came through the pipe: the server wrote nothing, so there is no
// backup, whatever it answered.
struct NothingWritten {
  bool opened = false;  // a writer opened the pipe (and closed it without writing); else none ever came
};

class FifoReader {
 public:
  // Makes the pipe at fifo (owner this user, the given group, 0660: the folder decides who reaches it),
  // creates `to` (0600) and copies into it on a thread of its own until the writer closes its end. The
  // pipe's folder must be this user's; others in it (the group's members) cannot turn the pipe into
  // another file: it is made, checked and handed to the group through the folder and its own handle.
  static Result<std::unique_ptr<FifoReader>> Start(const std::string& fifo, const std::string& to,
                                                   std::uint32_t group);
  ~FifoReader();  // Abort() unless finished
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // The writer is done, or never came: reads what is left and returns the bytes copied, or why the copy
  // failed. Nothing copied is a failure (payload NothingWritten). The pipe is removed.
  Result<int64_t> Finish();
  // Stops reading at once; the pipe is removed.
  void Abort();
  int64_t Bytes() const { return bytes_; }

 private:
  FifoReader(Dir dir, std::string name, File to, std::intptr_t from, PipeEnds wake)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        to_(std::move(to)),
        from_(from),
        wake_(std::move(wake)) {}
  void run();
  void stop(bool finishing);

  Dir dir_;           // the pipe's folder, held from the start: the pipe is removed from that folder
  std::string name_;  // the pipe's name in it
  File to_;
  std::intptr_t from_ = -1;  // the pipe's read end, as the system names it
  PipeEnds wake_;            // a byte written here ends the reader's wait (Abort)
  std::atomic<bool> finishing_{false}, abort_{false};
  std::atomic<int64_t> bytes_{0};
  bool opened_ = false;  // a writer came, once the thread is done
  Status result_ = Ok();
  std::thread thread_;
};

}  // namespace tarnwell::platform
