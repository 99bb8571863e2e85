// The schedule agent: one cron entry per enabled job with a schedule, each run checked against the job's
// daily window before it is handed to the runner.
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "scheduler/cron.h"

namespace tarnwell::scheduler {

// Runs one backup of the job with the given id.
using JobRunner = std::function<Status(const Context& ctx, const std::string& jobID)>;

// A job whose stored schedule the parser refuses: it is left out, and every other job is scheduled.
struct SkippedJob {
  std::string job_id;
  std::string error;
};

class Agent {
 public:
  // clock: when entries are due (a fake one in tests).
  static std::shared_ptr<Agent> NewAgent(config::FilePtr cfg, JobRunner run, std::shared_ptr<Clock> clock);
  // Stops the engine and waits for the runs under way.
  ~Agent();

  // Schedules every enabled job with a schedule; one the parser refuses is skipped and reported (Skipped).
  Status Reload();
  Status SetConfig(config::FilePtr cfg);
  int ScheduledCount() const;
  std::vector<SkippedJob> Skipped() const;
  void Start();
  // Returns at once; the context ends when the runs under way have returned.
  Context Stop();
  const cctz::time_zone& Location() const { return cron_.Location(); }

 private:
  Agent(config::FilePtr cfg, JobRunner run, cctz::time_zone loc, std::shared_ptr<Clock> clock);
  void scheduledRun(const config::BackupJob& job);
  config::FilePtr currentConfig() const;

  JobRunner run_;
  const std::shared_ptr<Clock> clock_;  // for the window check; the engine reads it too
  mutable std::mutex mu_;  // the document, the entries and ids
  config::FilePtr cfg_;
  std::map<std::string, EntryID> ids_;
  std::vector<SkippedJob> skipped_;
  mutable std::mutex cfgMu_;  // the document pointer alone, read by runs without mu_
  config::FilePtr cfgForRuns_;
  Cron cron_;
};

// A point in time with the zone whose clock reads it.
struct ZonedTime {
  SysTime time;
  cctz::time_zone zone;
  cctz::civil_second Civil() const;
};

// The clock's time in the named zone; the computer's zone when the name is empty or unknown.
ZonedTime NowInTZ(const Clock& clock, const std::string& name);

// True when the local time falls in the daily window [start, end) ("HH:MM"); a window past midnight
// when end is before start. An empty or malformed bound means no window.
bool InWindow(const std::string& start, const std::string& end, const cctz::civil_second& local);
bool InWindow(const std::string& start, const std::string& end, const ZonedTime& t);


// Up to retry_count attempts (at least one), waiting retry_interval_sec (300 when not positive) before
// the second, then doubling; the waits are the clock's.
Status RunWithRetry(const Context& ctx, const Clock& clock, const config::BackupJob& job,
                    const JobRunner& run);

}  // namespace tarnwell::scheduler
