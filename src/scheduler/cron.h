// Cron expressions and the engine that runs functions on them. Five fields (minute, hour, day of the
// month, month, day of the week), the @ descriptors, "@every <duration>", and a leading TZ= or CRON_TZ=.
// Next times are computed on the local clock of a zone, so a time skipped by a daylight-saving change
// runs at the change and a time that occurs twice runs only the first time.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace tarnwell::scheduler {

// Why a schedule is refused that parses but never fires.
inline constexpr std::string_view kNeverFires = "nenhum horário nos próximos cinco anos";

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first run time strictly after t; nullopt when there is none within five years (a 30 February, say).
  // loc is the zone used when the expression names none.
  virtual std::optional<SysTime> Next(SysTime t, const cctz::time_zone& loc) const = 0;
  // The zone the expression names with TZ= or CRON_TZ=, if any.
  virtual std::optional<cctz::time_zone> Zone() const = 0;
};

// The five fields as bit sets (bit n set when value n is due), plus whether the day fields were "*"/"?".
class SpecSchedule : public Schedule {
 public:
  uint64_t minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  bool domStar = false, dowStar = false;
  std::optional<cctz::time_zone> zone;

  std::optional<SysTime> Next(SysTime t, const cctz::time_zone& loc) const override;
  std::optional<cctz::time_zone> Zone() const override { return zone; }
  // True when the local minute c is due.
  bool Matches(const cctz::civil_minute& c) const;
};

// "@every": a fixed interval of whole seconds, counted from the time given to Next.
class EverySchedule : public Schedule {
 public:
  std::chrono::seconds interval{1};
  std::optional<cctz::time_zone> zone;

  std::optional<SysTime> Next(SysTime t, const cctz::time_zone& loc) const override;
  std::optional<cctz::time_zone> Zone() const override { return zone; }
};

Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

// Several schedules as one: due whenever any of them is (an incremental job's levels).
class AnySchedule : public Schedule {
 public:
  std::vector<std::shared_ptr<const Schedule>> parts;

  std::optional<SysTime> Next(SysTime t, const cctz::time_zone& loc) const override;
  std::optional<cctz::time_zone> Zone() const override { return std::nullopt; }
};

// The schedule a job runs by: its own, or all its levels' together. Empty when it has none (runs only when
// asked); the first expression refused fails it, named by level.
Result<std::shared_ptr<const Schedule>> ParseJob(const std::vector<std::string>& schedules,
                                                 const std::vector<std::string>& names = {});
// The schedule the job runs by (its levels' together for an incremental job); null when it has none.
Result<std::shared_ptr<const Schedule>> ScheduleOf(const config::BackupJob& job);

// Durations in unit notation as "@every" takes them: 1h30m, 90s, 500ms, 1.5h (units ns, us, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

using EntryID = int;

struct Entry {
  EntryID id = 0;
  std::optional<SysTime> next;  // unset before the engine starts, or when the schedule never fires
  std::optional<SysTime> prev;
};

// The timing engine: each due entry runs on a thread of its own. Entries can be added and removed while
// it runs; an entry added then takes its first time from that moment.
class Cron {
 public:
  Cron(cctz::time_zone loc, std::shared_ptr<Clock> clock);
  // Stops the engine and waits for the runs still going.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  Result<EntryID> AddFunc(std::string_view spec, std::function<void()> fn);
  EntryID AddSchedule(std::shared_ptr<const Schedule> s, std::function<void()> fn);
  void Remove(EntryID id);
  std::vector<Entry> Entries() const;
  const cctz::time_zone& Location() const { return loc_; }

  void Start();
  // Stops starting runs and returns at once; the context ends when the runs under way have returned.
  Context Stop();

 private:
  struct item {
    EntryID id;
    std::shared_ptr<const Schedule> sched;
    std::function<void()> fn;
    std::optional<SysTime> next, prev;
  };
  struct runs {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
  };
  void loop(std::stop_token st);
  void launch(std::function<void()> fn);
  void reap();

  const cctz::time_zone loc_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<item> items_;
  EntryID nextID_ = 0;
  bool running_ = false;
  std::jthread loop_;
  std::shared_ptr<runs> runs_ = std::make_shared<runs>();
  std::mutex threadsMu_;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> threads_;
  std::list<std::jthread> watchers_;
};

}  // namespace tarnwell::scheduler
