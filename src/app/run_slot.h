// The single run slot: one backup, restore or copy test at a time in this process. A run waiting for it
// is woken when the slot is given back (or when Wake asks it to look again), not by polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tarnwell::app {

class RunSlot {
 public:
  // Holding the slot; gives it back when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        slot_ = o.slot_;
        o.slot_ = nullptr;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    bool Owns() const { return slot_ != nullptr; }

   private:
    friend class RunSlot;
    explicit Hold(RunSlot* s) : slot_(s) {}
    void release();
    RunSlot* slot_ = nullptr;
  };

  // The slot when it is free now; an empty hold otherwise.
  Hold TryTake();
  // Waits for the slot while keepWaiting() says so; it is asked again when the slot is given back, on
  // Wake, and at least every `recheck` (for conditions of time, such as a window that closes).
  Hold WaitTake(const std::function<bool()>& keepWaiting, std::chrono::milliseconds recheck);
  // Every waiter asks keepWaiting() again at once (a shutdown).
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool busy_ = false;
};

}  // namespace tarnwell::app
