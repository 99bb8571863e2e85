// The restore test beside the backup: while gbak writes the .fbk, a second gbak restores it from its
// standard input, fed by a reader that follows the growing file. The file's end is the backup's end, told
// by the caller once the backup process has exited, never guessed from a pause in the writing.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backup/restore_test.h"
#include "backup/table_counts.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"

namespace tarnwell::backup {

class StreamRestoreTest {
 public:
  // Starts the restore at once; the reader waits for fbkPath to appear.
  static Result<std::unique_ptr<StreamRestoreTest>> Start(const config::FirebirdProfile& profile,
                                                          const std::string& password, std::string fbkPath,
                                                          std::shared_ptr<Clock> clock);
  ~StreamRestoreTest();  // Abort() unless waited for
  StreamRestoreTest(const StreamRestoreTest&) = delete;
  StreamRestoreTest& operator=(const StreamRestoreTest&) = delete;

  // The backup ended well: the reader goes on to the file's end, and the restore's input ends there.
  void BackupDone();
  // The backup failed or was cancelled: the restore is killed and its temporary database removed.
  void Abort();
  // The restore's lines go to onLine from now on, those printed so far first. Until then they are kept.
  void Attach(LineFunc onLine);

  struct Outcome {
    RestoreTestResult result;
    TableMap restored;  // the counts per table the restore printed
    // Whether the bytes restored are the .fbk as it now stands (same length, same CRC-32 read afresh);
    // when not, this restore proved some other file.
    Status covered = Ok();
    std::chrono::nanoseconds took{};  // from the restore's start to its end
  };
  // Waits for the restore's end; the backup must have ended well (BackupDone is implied).
  Outcome Wait();

  // Where the temporary database is, and why.
  const MediumChoice& Medium() const { return medium_; }

 private:
  StreamRestoreTest(std::string fbkPath, std::string password, std::shared_ptr<Clock> clock);
  void feed(platform::File& pipe);
  Status feedAll(platform::File& pipe);
  void line(std::string_view l);

  const std::string fbk_;
  const std::string password_;
  const std::shared_ptr<Clock> clock_;
  Context ctx_;  // ended by Abort: kills the restore's gbak
  std::atomic<bool> backupDone_{false}, abort_{false};
  TableCounter counter_;
  std::mutex mu_;
  std::deque<std::string> pending_;  // lines said before Attach (guarded by mu_)
  LineFunc sink_;                    // guarded by mu_
  Outcome out_;
  MediumChoice medium_;
  std::thread thread_;
};

}  // namespace tarnwell::backup
