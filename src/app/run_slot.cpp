/*
 * A busy flag under a mutex says whether the slot is taken, and the Hold that set it clears it on
 * release before waking the waiters, who then compete for it in no set order.
 */
#include "app/run_slot.h"

namespace tarnwell::app {

void RunSlot::Hold::release() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu_);
    slot_->busy_ = false;
  }
  slot_->freed_.notify_all();
  slot_ = nullptr;
}

RunSlot::Hold RunSlot::TryTake() {
  std::lock_guard lock(mu_);
  if (busy_) return Hold();
  busy_ = true;
  return Hold(this);
}

RunSlot::Hold RunSlot::WaitTake(const std::function<bool()>& keepWaiting, std::chrono::milliseconds recheck) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!busy_) {
      busy_ = true;
      return Hold(this);
    }
    // Asked without the slot's lock: keepWaiting may take locks of its own.
    lock.unlock();
    bool wait = keepWaiting();
    lock.lock();
    if (!wait) return Hold();
    // The slot may have been given back while the lock was off, when the notification reached
    // nobody here, so the flag is read again before sleeping.
    if (!busy_) continue;
    freed_.wait_for(lock, recheck);
  }
}

void RunSlot::Wake() {
  { std::lock_guard lock(mu_); }
  freed_.notify_all();
}

}  // namespace tarnwell::app
