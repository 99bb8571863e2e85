/*
 * Implements a tree of contexts whose handles share a State. Cancel, Expire, the deadline timer
 * and the parent's callback all go through State::end, which keeps the first error, wakes the
 * sleepers on cv and then requests stop on source. Children listen to that source, so an end
 * travels down the tree and never up. A child keeps its parent's state alive, not the other way
 * round.
 */
#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwell {

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::optional<std::stop_callback<std::function<void()>>> onParent;
  std::jthread timer;

  void end(const Error& why) {
    {
      std::lock_guard lock(mu);
      // The first end wins: a context past its deadline keeps that error when Cancel comes later.
      if (err) return;
      err = why;
    }
    cv.notify_all();
    // Must run without mu: request_stop calls the children's callbacks on this thread, and they
    // lock this mu to read err.
    source.request_stop();
  }

  ~State() {
    // The timer must not outlive the state it points to.
    if (timer.joinable()) {
      timer.request_stop();
      {
        // Passing through mu once keeps the notification from falling between the timer's check of
        // its stop flag and its wait, where it would be lost.
        std::lock_guard lock(mu);
      }
      cv.notify_all();
      timer.join();
    }
    onParent.reset();
  }
};

Error CancelledError() { return Error(std::string(kCanceledText)).With(Cancelled{}); }
Error DeadlineError() { return Error(std::string(kDeadlineText)).With(DeadlineExceeded{}); }

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  State* raw = child.get();
  State* parent = s_.get();
  // On a parent that has already ended, the callback runs at once, inside emplace, and the child
  // starts out ended. It holds raw pointers because a shared one to the child would make the state
  // own itself.
  child->onParent.emplace(s_->source.get_token(), std::function<void()>([raw, parent] {
                            std::optional<Error> why;
                            {
                              std::lock_guard lock(parent->mu);
                              why = parent->err;
                            }
                            raw->end(why ? *why : CancelledError());
                          }));
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  State* raw = c.s_.get();
  if (raw->deadline && *raw->deadline <= deadline) return c;  // the parent ends first anyway
  raw->deadline = deadline;
  if (deadline <= Clock::now()) {
    raw->end(DeadlineError());
    return c;
  }
  raw->timer = std::jthread([raw, deadline](std::stop_token st) {
    std::unique_lock lock(raw->mu);
    while (!st.stop_requested() && !raw->err) {
      if (raw->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        // end locks mu itself.
        lock.unlock();
        raw->end(DeadlineError());
        return;
      }
    }
  });
  return c;
}

void Context::Cancel() const { s_->end(CancelledError()); }

void Context::Expire() const { s_->end(DeadlineError()); }

bool Context::Cancelled() const {
  if (!Done()) return false;
  std::lock_guard lock(s_->mu);
  return s_->err && IsCancelled(*s_->err);
}

bool Context::Done() const { return s_->source.stop_requested(); }

Status Context::Err() const {
  std::lock_guard lock(s_->mu);
  if (s_->err) return Fail(*s_->err);
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::Token() const { return s_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(s_->mu);
  while (!s_->err) {
    if (s_->cv.wait_until(lock, until) == std::cv_status::timeout) return !s_->err;
  }
  return false;
}

}  // namespace tarnwell
