/*
 * Looks through the copies kept at each configured destination, raises an event when a machine's
 * newest copy grows too old and another when a fresh one arrives, and runs a weekly restore proof.
 * Start runs a thread that calls Check again and again until Stop; Check lists the copies, picks
 * the newest per machine and job, hands them to prove and then compares ages. Events are gathered
 * first and raised at the end, with no lock held. mu_ guards the alarm and proof maps, while
 * loopMu_ guards just the stop flag. The proof times are saved to a file; the alarms live in
 * memory, so a machine still late after a restart is raised again.
 */
#include "app/watch.h"

#include <nlohmann/json.hpp>

#include "base/logkv.h"
#include "base/timefmt.h"
#include "platform/file.h"

namespace tarnwell::app {

DestinationWatch::DestinationWatch(std::shared_ptr<Clock> clock, Raise raise, Lister list, Prove prove,
                                   std::string statePath)
    : clock_(std::move(clock)),
      raise_(std::move(raise)),
      list_(std::move(list)),
      prove_(std::move(prove)),
      statePath_(std::move(statePath)) {
  load();
}

// Runs from the constructor, before any thread exists, so it takes no lock. A file that is absent
// or not a JSON object leaves proved_ empty, which makes every proof due at the first look.
void DestinationWatch::load() {
  if (statePath_.empty()) return;
  auto text = platform::ReadFile(statePath_);
  if (!text) return;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return;
  // Kept in a named object because items() refers to it for the whole loop.
  const nlohmann::json proved = j.value("proved", nlohmann::json::object());
  for (const auto& [dest, at] : proved.items()) {
    if (!at.is_string()) continue;
    if (auto t = ParseRFC3339(at.get<std::string>())) proved_[dest] = *t;
  }
}

// The caller holds mu_. A failed write is logged and no more: the week still counts in memory, but
// a restart goes back to what the file last held.
void DestinationWatch::save() {
  if (statePath_.empty()) return;
  nlohmann::json proved = nlohmann::json::object();
  for (const auto& [dest, at] : proved_) proved[dest] = FormatRFC3339(at);
  if (auto st = platform::WriteFileAtomic(statePath_, nlohmann::json{{"proved", proved}}.dump(2) + "\n", 0600); !st) {
    logkv::Warn("watch state not written", {{"path", statePath_}, {"error", st.error().Text()}});
  }
}

void DestinationWatch::prove(const config::CloudProfile& dest, const std::map<std::string, const CopyEntry*>& newest,
                             SysTime now, std::vector<notify::Event>& out) {
  {
    std::lock_guard lock(mu_);
    auto last = proved_.find(dest.id);
    // Less than 168 hours since the last round means not due: a round stamped Monday 10:00 is
    // skipped on Sunday 10:00 (144 hours) and runs from the next Monday 10:00. The lock ends with
    // this block, so the restores below do not hold up other users of the maps.
    if (last != proved_.end() && now - last->second < std::chrono::hours(24 * 7)) return;
  }
  for (const auto& [id, c] : newest) {
    const auto& m = *c->manifest;
    notify::Event e;
    e.kind = notify::Kind::run;
    e.job_id = m.job_id;
    e.job_name = "prova de recuperação · " + m.host + " · " + (m.job_name.empty() ? m.job_id : m.job_name);
    e.customer = m.customer;
    e.key = c->key;
    e.size = c->size;
    e.started_at = now;
    e.at = now;
    if (m.archive == "zip") {
      logkv::Info("recovery proof skipped: a ZIP's password is not kept here", {{"dest", dest.id}, {"key", c->key}});
      // No event is raised for a ZIP, and the round still counts as run.
      continue;
    }
    // A copy that disagrees with its manifest fails here without a restore being tried.
    Status st = c->agrees ? prove_(dest.id, c->key) : Status(Fail(Error("a cópia não confere com o manifesto: " + c->state)));
    // Leaving before proved_ is stamped is what keeps this destination due.
    if (!st && st.error().Find<kind::Busy>()) return;  // the slot is taken: the whole round waits for the next look
    e.status = st ? "success" : "failure";
    e.error = st ? "" : st.error().Text();
    e.finished_at = clock_->Now();
    out.push_back(e);
  }
  std::lock_guard lock(mu_);
  // The stamp is the time the look began, not when the restores ended, so long proofs do not push
  // the weekly hour later.
  proved_[dest.id] = now;
  save();
}

DestinationWatch::~DestinationWatch() { Stop(); }

std::vector<notify::Event> DestinationWatch::Check(const config::File& cfg) {
  std::vector<notify::Event> raised;
  const SysTime now = clock_->Now();
  for (const auto& dest : cfg.cloud_profiles) {
    const bool proving = prove_ && dest.recovery_proof == "weekly";
    if (dest.watch_after_hours <= 0 && !proving) continue;
    auto copies = list_(dest.id);
    if (!copies) {
      logkv::Warn("watched destination not read", {{"dest", dest.id}, {"error", copies.error().Text()}});
      // Skipping leaves alarms_ as it was: an unreachable destination neither raises nor clears
      // anything.
      continue;
    }
    // The newest copy of each machine and job that writes here.
    std::map<std::string, const CopyEntry*> newest;
    for (const auto& c : *copies) {
      if (!c.manifest || c.size < 0) continue;
      // The line breaks keep the parts apart, so host "a" with job "bc" and host "ab" with job "c"
      // get different keys.
      const std::string id = dest.id + "\n" + c.manifest->host + "\n" + c.manifest->job_id;
      // On equal times the first one listed stays. The pointers lead into copies, which must stay
      // unchanged until this destination is done.
      if (!newest.contains(id) || newest[id]->at < c.at) newest[id] = &c;
    }
    if (prove_ && dest.recovery_proof == "weekly") prove(dest, newest, now, raised);
    for (const auto& [id, c] : newest) {
      if (dest.watch_after_hours <= 0) continue;
      // The limit itself is late: with 26 hours set, a copy exactly 26 hours old raises the alarm.
      const bool late = now - c->at >= std::chrono::hours(dest.watch_after_hours);
      notify::Event e;
      e.job_id = c->manifest->job_id;
      e.job_name = c->manifest->host + " · " + (c->manifest->job_name.empty() ? c->manifest->job_id : c->manifest->job_name);
      e.customer = c->manifest->customer;
      e.alarm_after_hours = dest.watch_after_hours;
      e.last_success_at = c->at;
      e.key = c->key;
      e.at = now;
      std::lock_guard lock(mu_);
      auto was = alarms_.find(id);
      // Events come from a change of state, not from the state: late with an entry already in
      // alarms_, or on time without one, raises nothing.
      if (late && was == alarms_.end()) {
        e.kind = notify::Kind::alarm;
        e.status = "alarm";
        alarms_[id] = {c->at};
        raised.push_back(e);
      } else if (!late && was != alarms_.end()) {
        e.kind = notify::Kind::alarm_cleared;
        e.status = "ok";
        alarms_.erase(was);
        raised.push_back(e);
      }
    }
  }
  for (const auto& e : raised) {
    const char* what = e.kind == notify::Kind::alarm ? "watched machine late"
                       : e.kind == notify::Kind::alarm_cleared ? "watched machine back"
                                                                : "recovery proof";
    logkv::Info(what, {{"job", e.job_name}, {"status", e.status}, {"hours", e.alarm_after_hours}});
    if (raise_) raise_(e);
  }
  return raised;
}

// Call it once per object: assigning over a thread that is still joinable ends the program, and
// after Stop the flag stays set, so a new loop would leave at once.
void DestinationWatch::Start(std::function<config::FilePtr()> cfg, std::chrono::milliseconds every) {
  loop_ = std::thread([this, cfg = std::move(cfg), every] {
    std::unique_lock lock(loopMu_);
    while (!stop_) {
      // Unlocked during the look so that Stop can set the flag meanwhile; Stop then waits in join
      // for that look to end.
      lock.unlock();
      if (auto f = cfg()) Check(*f);
      lock.lock();
      wake_.wait_for(lock, every, [this] { return stop_; });
    }
  });
}

void DestinationWatch::Stop() {
  {
    // Set under the mutex so the change cannot fall between the loop's test of stop_ and its wait,
    // where the wake-up would be lost for a whole interval.
    std::lock_guard lock(loopMu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (loop_.joinable()) loop_.join();
}

}  // namespace tarnwell::app
