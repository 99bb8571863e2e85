#include "app/watch.h"

#include "base/logkv.h"

namespace tarnwell::app {

DestinationWatch::DestinationWatch(std::shared_ptr<Clock> clock, Raise raise, Lister list)
    : clock_(std::move(clock)), raise_(std::move(raise)), list_(std::move(list)) {}

DestinationWatch::~DestinationWatch() { Stop(); }

std::vector<notify::Event> DestinationWatch::Check(const config::File& cfg) {
  std::vector<notify::Event> raised;
  const SysTime now = clock_->Now();
  for (const auto& dest : cfg.cloud_profiles) {
    if (dest.watch_after_hours <= 0) continue;
    auto copies = list_(dest.id);
    if (!copies) {
      logkv::Warn("watched destination not read", {{"dest", dest.id}, {"error", copies.error().Text()}});
      continue;
    }
    // The newest copy of each machine and job that writes here.
    std::map<std::string, const CopyEntry*> newest;
    for (const auto& c : *copies) {
      if (!c.manifest || c.size < 0) continue;
      const std::string id = dest.id + "\n" + c.manifest->host + "\n" + c.manifest->job_id;
      if (!newest.contains(id) || newest[id]->at < c.at) newest[id] = &c;
    }
    for (const auto& [id, c] : newest) {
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
    logkv::Info(e.kind == notify::Kind::alarm ? "watched machine late" : "watched machine back",
                {{"job", e.job_name}, {"hours", e.alarm_after_hours}});
    if (raise_) raise_(e);
  }
  return raised;
}

void DestinationWatch::Start(std::function<config::FilePtr()> cfg, std::chrono::milliseconds every) {
  loop_ = std::thread([this, cfg = std::move(cfg), every] {
    std::unique_lock lock(loopMu_);
    while (!stop_) {
      lock.unlock();
      if (auto f = cfg()) Check(*f);
      lock.lock();
      wake_.wait_for(lock, every, [this] { return stop_; });
    }
  });
}

void DestinationWatch::Stop() {
  {
    std::lock_guard lock(loopMu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (loop_.joinable()) loop_.join();
}

}  // namespace tarnwell::app
