// Watching every server that writes to a destination, from the destination alone: a machine that died can
// no longer say its backups stopped, so the one that watches the bucket says it. For each destination with
// watch_after_hours > 0, each machine and job whose newest copy there is older than that is in alarm:
// raised once, cleared by a newer copy.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/copies.h"
#include "base/clock.h"
#include "config/config.h"
#include "notify/event.h"

namespace tarnwell::app {

// A destination with recovery_proof "weekly" has, once a week, the newest copy of each machine and job
// restored into a throwaway database and compared with its manifest (prove); each outcome is raised as an
// event of its own (a run's, named "prova de recuperação · HOST · JOB"). A proof that could not start (the
// run slot taken) is tried again at the next look; the week counts from the last round that ran.
class DestinationWatch {
 public:
  using Raise = std::function<void(const notify::Event& e)>;
  using Lister = std::function<Result<std::vector<CopyEntry>>(const std::string& destID)>;
  using Prove = std::function<Status(const std::string& destID, const std::string& key)>;
  // statePath: where the last round of each destination's proof is kept ("" keeps it in memory).
  DestinationWatch(std::shared_ptr<Clock> clock, Raise raise, Lister list, Prove prove = nullptr,
                   std::string statePath = "");
  ~DestinationWatch();

  // Looks at every watched destination once; the events it raised (a destination out of reach raises none
  // and keeps what it had).
  std::vector<notify::Event> Check(const config::File& cfg);
  // Checks now and then every `every` of real time until Stop; the configuration is read afresh each time.
  void Start(std::function<config::FilePtr()> cfg, std::chrono::milliseconds every);
  void Stop();

 private:
  struct Alarm {
    SysTime newest{};  // the copy it was raised on
  };
  std::shared_ptr<Clock> clock_;
  Raise raise_;
  Lister list_;
  std::mutex mu_;
  std::map<std::string, Alarm> alarms_;  // by destination, machine and job
  std::map<std::string, SysTime> proved_;  // by destination: the last round of proofs
  Prove prove_;
  std::string statePath_;
  void prove(const config::CloudProfile& dest, const std::map<std::string, const CopyEntry*>& newest, SysTime now,
             std::vector<notify::Event>& out);
  void load();
  void save();
  std::mutex loopMu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread loop_;
};

}  // namespace tarnwell::app
