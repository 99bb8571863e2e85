#include "platform/toast.h"

#include <mutex>

#include "base/logkv.h"

namespace tarnwell::platform {

namespace {
std::mutex mu;
ToastSink sink;
}  // namespace

ToastSink SetToastSink(ToastSink s) {
  std::lock_guard lock(mu);
  std::swap(sink, s);
  return s;
}

void Toast(const std::string& message) {
  ToastSink s;
  {
    std::lock_guard lock(mu);
    s = sink;
  }
  if (s) {
    s(std::string(kToastTitle), message);
    return;
  }
  // No desktop here (an agent, pages served headless): what a toast would say is an event of the log.
  logkv::Info("event", {{"message", message}});
}

}  // namespace tarnwell::platform
