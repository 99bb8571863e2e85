// The alarm for backups that stopped: a job with alarm_after_hours > 0 whose newest successful run is older
// than that (or, with none recorded, that long since the watch began), counted by its schedule, is in
// alarm. Each episode is raised once and cleared by the next success, across restarts when the state is
// kept in a file; the watcher reads time only from its clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "history/store.h"
#include "notify/event.h"
#include "scheduler/cron.h"

namespace tarnwell::notify {

// The pure rule: overdue when the reference time (the last success, else the watch's start) is at least
// `hours` before now. With a schedule, the hours count from the run it expected next after the reference,
// less its usual interval: a job of weekdays at 01:30 with 26 h is not overdue on Saturday, and is on
// Monday at 03:30 without a success. sched may be null (a job run by hand).
bool Overdue(int64_t hours, std::optional<SysTime> lastSuccess, SysTime watchedSince, SysTime now,
             const scheduler::Schedule* sched = nullptr, const cctz::time_zone& zone = cctz::utc_time_zone());

struct AlarmState {
  std::string job_id;
  std::string job_name;
  int64_t after_hours = 0;
  SysTime since{};                         // when the alarm was raised
  std::optional<SysTime> last_success_at;  // none when the job has no success recorded
};
void to_json(nlohmann::json& j, const AlarmState& v);

class AlarmWatcher {
 public:
  // Called with each alarm raised or cleared; it does the toasting and sending.
  using Raise = std::function<void(const Event& e)>;
  // statePath: where the alarms raised and the watch's start are kept between runs ("" keeps them in memory).
  AlarmWatcher(std::shared_ptr<history::Store> store, std::shared_ptr<Clock> clock, Raise raise,
               std::string statePath = "");
  ~AlarmWatcher();

  // Checks every job once against the history; returns the events it raised.
  std::vector<Event> Check(const config::File& cfg);
  // The jobs in alarm now, oldest alarm first.
  std::vector<AlarmState> InAlarm() const;

  // Checks at once and then every `every` of real time (or sooner after Poke) until Stop, on a thread of
  // its own; the configuration is read afresh each time.
  void Start(std::function<config::FilePtr()> cfg, std::chrono::milliseconds every);
  void Poke();
  void Stop();

 private:
  std::optional<SysTime> lastSuccess(const std::string& jobID);
  std::vector<Event> decide(const config::File& cfg);
  void load();
  void save();  // mu_ held

  std::shared_ptr<history::Store> store_;
  std::shared_ptr<Clock> clock_;
  Raise raise_;
  std::string statePath_;
  mutable std::mutex mu_;  // the maps and the state file
  std::map<std::string, SysTime> firstSeen_;
  std::map<std::string, AlarmState> alarms_;
  std::mutex checkMu_;  // one check at a time
  std::mutex loopMu_;
  std::condition_variable wake_;
  bool poked_ = false;
  std::jthread loop_;
};

}  // namespace tarnwell::notify
