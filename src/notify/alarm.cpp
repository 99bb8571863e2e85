/*
 * Decides which backup jobs have gone too long without a success and tells of each change once.
 * Check has decide compare every watched job's newest success with its hours through Overdue,
 * records alarms raised and cleared in two maps, saves them, and only then hands the events to the
 * callback. Start repeats Check on a thread that Poke wakes early and Stop joins. checkMu_ is
 * taken before mu_ and keeps checks apart, mu_ guards the maps and the state file, and loopMu_
 * guards only the wake-up flag.
 */
#include "notify/alarm.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/logkv.h"
#include "base/strings.h"
#include "mailreport/mailreport.h"
#include "platform/file.h"

namespace tarnwell::notify {

namespace {
// The shortest time between two of the schedule's next runs from t: its usual rhythm (a day for a
// daily or weekday job).
std::optional<std::chrono::nanoseconds> shortestGap(const scheduler::Schedule& s, SysTime t, const cctz::time_zone& zone) {
  // Stays empty when the schedule has fewer than two runs ahead. The 64 steps bound the walk: a
  // job of weekdays at 01:30 shows gaps of 24 h and 72 h within a week, and 24 h is kept.
  std::optional<std::chrono::nanoseconds> gap;
  auto prev = s.Next(t, zone);
  for (int i = 0; prev && i < 64; ++i) {
    auto next = s.Next(*prev, zone);
    if (!next) break;
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - *prev);
    if (!gap || d < *gap) gap = d;
    prev = next;
  }
  return gap;
}
}  // namespace

bool Overdue(int64_t hours, std::optional<SysTime> lastSuccess, SysTime watchedSince, SysTime now,
             const scheduler::Schedule* sched, const cctz::time_zone& zone) {
  if (hours <= 0) return false;
  const auto limit = std::chrono::hours(hours);
  SysTime ref = lastSuccess ? *lastSuccess : watchedSince;
  // The plain hours must have passed in every case; the schedule below can only put the alarm off,
  // never bring it forward.
  if (now - ref < limit) return false;
  if (!sched) return true;
  auto due = sched->Next(ref, zone);
  auto gap = shortestGap(*sched, ref, zone);
  // Without a next run or a measurable rhythm there is nothing to wait for, so the hours alone
  // decide.
  if (!due || !gap) return true;
  // What the hours allow beyond the schedule's own rhythm is the grace after the run it expected.
  auto grace = std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(limit) - *gap);
  // Weekdays at 01:30 with 30 h and a success on Friday at 01:40: the hours run out on Saturday at
  // 07:40, but the next run is due on Monday at 01:30 and the grace is 30 - 24 = 6 h, so the alarm
  // starts on Monday at 07:30. With 12 h on a daily job the grace would be negative; it is held at
  // zero, so the alarm never precedes the due run.
  return now >= *due + std::chrono::duration_cast<SysTime::duration>(grace);
}

// save writes this shape and load reads it back, so a key renamed here must be renamed there too,
// or saved alarms lose that field.
void to_json(nlohmann::json& j, const AlarmState& v) {
  j = {{"job_id", v.job_id},
       {"job_name", v.job_name},
       {"after_hours", v.after_hours},
       {"since", FormatRFC3339(v.since)},
       {"last_success_at",
        v.last_success_at ? nlohmann::json(FormatRFC3339(*v.last_success_at)) : nlohmann::json()}};
}

AlarmWatcher::AlarmWatcher(std::shared_ptr<history::Store> store, std::shared_ptr<Clock> clock, Raise raise,
                           std::string statePath)
    : store_(std::move(store)),
      clock_(clock ? std::move(clock) : SystemClock()),
      raise_(std::move(raise)),
      statePath_(std::move(statePath)) {
  // Runs before any loop can start, so the first Check already knows the alarms raised before a
  // restart.
  load();
}

// A state file that cannot be read starts the watch afresh: at worst an alarm is said twice.
void AlarmWatcher::load() {
  if (statePath_.empty()) return;
  auto text = platform::ReadFile(statePath_);
  if (!text) return;
  // With exceptions off, broken JSON gives a discarded value, which is not an object and ends the
  // load on the next line.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return;
  auto timeAt = [](const nlohmann::json& v) -> std::optional<SysTime> {
    return v.is_string() ? ParseRFC3339(v.get<std::string>()) : std::nullopt;
  };
  std::lock_guard lock(mu_);
  if (auto it = j.find("watched_since"); it != j.end() && it->is_object()) {
    for (const auto& [id, t] : it->items()) {
      if (auto at = timeAt(t)) firstSeen_[id] = *at;
    }
  }
  if (auto it = j.find("alarms"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      // An entry without a text id or a readable start is dropped alone; the other alarms still
      // load.
      if (!a.is_object() || !a.value("job_id", nlohmann::json()).is_string()) continue;
      auto since = timeAt(a.value("since", nlohmann::json()));
      if (!since) continue;
      AlarmState st;
      st.job_id = a["job_id"];
      st.job_name = a.value("job_name", st.job_id);
      st.after_hours = a.value("after_hours", int64_t(0));
      st.since = *since;
      st.last_success_at = timeAt(a.value("last_success_at", nlohmann::json()));
      alarms_[st.job_id] = st;
    }
  }
}

// Called with mu_ already held, since it reads both maps; taking the lock here would deadlock. A
// failed write is only logged: the maps in memory stay right, and the next change writes them
// again.
void AlarmWatcher::save() {
  if (statePath_.empty()) return;
  nlohmann::json j = {{"watched_since", nlohmann::json::object()}, {"alarms", nlohmann::json::array()}};
  for (const auto& [id, t] : firstSeen_) j["watched_since"][id] = FormatRFC3339(t);
  for (const auto& [id, st] : alarms_) j["alarms"].push_back(st);
  if (auto st = platform::WriteFileAtomic(statePath_, j.dump(2), 0600); !st) {
    logkv::Warn("alarm state not saved", {{"err", st.error().Text()}});
  }
}

AlarmWatcher::~AlarmWatcher() {
  // Joins the loop thread while the maps, locks and callback it uses still exist.
  Stop();
}

std::optional<SysTime> AlarmWatcher::lastSuccess(const std::string& jobID) {
  if (!store_) return std::nullopt;
  // The newest few hundred runs are enough: a job with that many failures in a row is long in alarm.
  auto runs = store_->ListRuns(Context::Background(), jobID, 500);
  if (!runs) return std::nullopt;
  for (const auto& r : *runs) {
    // Only a plain backup run counts: one with a kind set does not end an alarm even if it
    // succeeded. The first match is taken, which relies on the list being newest first.
    if (r.kind.empty() && r.status == history::RunStatus::Success) {
      return history::IsZero(r.finished_at) ? r.started_at : r.finished_at;
    }
  }
  return std::nullopt;
}

std::vector<Event> AlarmWatcher::Check(const config::File& cfg) {
  // The new state is saved before the callback runs, so an alarm whose message fails to go out is
  // still recorded and is not raised again by the next check.
  auto events = decide(cfg);
  // Outside every lock: the callback toasts and sends.
  if (raise_) {
    for (const auto& e : events) raise_(e);
  }
  return events;
}

std::vector<Event> AlarmWatcher::decide(const config::File& cfg) {
  // Held for the whole pass: two checks at once could both find a job not yet in alarm and raise
  // it twice. mu_ is taken only briefly inside, so InAlarm need not wait for the history to be
  // read.
  std::lock_guard one(checkMu_);
  SysTime now = clock_->Now();
  const auto zone = LoadZone(cfg.app.timezone).value_or(LocalZone());
  std::vector<Event> events;
  std::map<std::string, bool> watched;
  bool changed = false;
  for (const auto& job : cfg.backup_jobs) {
    if (job.alarm_after_hours <= 0 || !job.enabled) continue;
    watched[job.id] = true;
    SysTime since;
    bool inAlarm;
    {
      std::lock_guard lock(mu_);
      // Keeps the time already stored, so the watch of a job without a success is not restarted by
      // each check; now is used only for a job seen for the first time.
      auto [it, added] = firstSeen_.try_emplace(job.id, now);
      since = it->second;
      changed = changed || added;
      inAlarm = alarms_.count(job.id) > 0;
    }
    auto last = lastSuccess(job.id);
    // A schedule the parser refuses is left to its own warning: the plain hours then.
    std::shared_ptr<const scheduler::Schedule> sched;
    if (auto s = scheduler::ScheduleOf(job)) sched = *s;
    bool overdue = Overdue(job.alarm_after_hours, last, since, now, sched.get(), zone);
    if (overdue && !inAlarm) {
      AlarmState st{job.id, mailreport::clipJob(job.name.empty() ? job.id : job.name), job.alarm_after_hours,
                    now, last};
      {
        std::lock_guard lock(mu_);
        alarms_[job.id] = st;
      }
      logkv::Warn("backup alarm raised", {{"job", job.id}, {"hours", job.alarm_after_hours}});
      events.push_back(ForAlarm(job, last, false, now));
    } else if (!overdue && inAlarm) {
      {
        std::lock_guard lock(mu_);
        alarms_.erase(job.id);
      }
      logkv::Info("backup alarm cleared", {{"job", job.id}});
      events.push_back(ForAlarm(job, last, true, now));
    }
  }
  // A job removed, disabled or no longer watched leaves its alarm without a message.
  {
    std::lock_guard lock(mu_);
    // The erase stands to the left of the ||, so it runs even when changed is already true.
    changed = std::erase_if(alarms_, [&](const auto& kv) { return !watched.count(kv.first); }) > 0 || changed;
    changed =
        std::erase_if(firstSeen_, [&](const auto& kv) { return !watched.count(kv.first); }) > 0 || changed;
    // Still under mu_, as save requires. A pass that changed nothing leaves the file alone.
    if (changed || !events.empty()) save();
  }
  return events;
}

std::vector<AlarmState> AlarmWatcher::InAlarm() const {
  std::vector<AlarmState> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, st] : alarms_) out.push_back(st);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.since < b.since; });
  return out;
}

void AlarmWatcher::Start(std::function<config::FilePtr()> cfg, std::chrono::milliseconds every) {
  Stop();
  loop_ = std::jthread([this, cfg = std::move(cfg), every](std::stop_token stop) {
    // Taking loopMu_ before notifying keeps the stop from falling between the loop's test of its
    // condition and its sleep, where it would be missed until the full wait had passed.
    std::stop_callback wakeOnStop(stop, [this] {
      std::lock_guard lock(loopMu_);
      wake_.notify_all();
    });
    while (!stop.stop_requested()) {
      // Runs without loopMu_, so Poke does not wait for a check in progress; the flag it sets
      // makes the wait below return at once. Several pokes during one check lead to a single
      // further check.
      if (auto f = cfg()) Check(*f);
      std::unique_lock lock(loopMu_);
      // Pacing only: what counts as overdue is read from the clock in Check.
      wake_.wait_for(lock, every, [&] { return poked_ || stop.stop_requested(); });
      poked_ = false;
    }
  });
}

void AlarmWatcher::Poke() {
  std::lock_guard lock(loopMu_);
  poked_ = true;
  wake_.notify_all();
}

// Waits for a running check, its callback included, so it must not be called from that callback on
// the loop's own thread: a thread cannot join itself.
void AlarmWatcher::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

}  // namespace tarnwell::notify
