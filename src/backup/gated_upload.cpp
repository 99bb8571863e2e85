/*
 * Sends a staged file on its own thread and holds the upload at a commit gate until its owner
 * decides. The constructor starts run, which passes gate to UploadFile; gate sleeps until decide
 * records a verdict or the work_ context ends, and its status goes back to the destination. mu_
 * guards verdict_ and outcome_ while the thread runs, and joining the thread is what lets Wait
 * read the outcome without the lock.
 */
#include "backup/gated_upload.h"

#include "platform/file.h"

namespace tarnwell::backup {

using Steady = std::chrono::steady_clock;

Result<std::string> UploadFile(const Context& ctx, storage::Destination& dest, const std::string& key,
                               const std::string& path, int64_t size, const storage::ProgressFunc& progress,
                               const storage::CommitGate& gate) {
  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  storage::FileBody body(*f);
  auto checksum = dest.Upload(ctx, key, body, size, progress, gate);
  (void)f->Close();
  return checksum;
}

GatedUpload::GatedUpload(const Context& ctx, storage::Destination& dest, std::string key, std::string path,
                         int64_t size, storage::ProgressFunc progress)
    : work_(ctx.WithCancel()) {
  // key and path move into the closure and live as long as the thread, but dest is held by
  // reference and must outlive this object.
  thread_ = std::jthread([this, &dest, key = std::move(key), path = std::move(path), size,
                          progress = std::move(progress)] { run(dest, key, path, size, progress); });
}

GatedUpload::~GatedUpload() {
  Refuse(Error("envio abandonado"));
  if (thread_.joinable()) thread_.join();
}

void GatedUpload::run(storage::Destination& dest, const std::string& key, const std::string& path,
                      int64_t size, const storage::ProgressFunc& progress) {
  auto started = Steady::now();
  // mu_ is taken only after the upload returns, because gate needs it during this call.
  auto checksum = UploadFile(work_, dest, key, path, size, progress, [this] { return gate(); });
  std::lock_guard lock(mu_);
  outcome_.checksum = std::move(checksum);
  outcome_.elapsed = Steady::now() - started;
}

Status GatedUpload::gate() {
  auto from = Steady::now();
  std::unique_lock lock(mu_);
  std::stop_token stop = work_.Token();
  // The token wakes the wait on a cancel; a deadline is seen by the periodic look at the context.
  while (!verdict_ && !work_.Done()) {
    cv_.wait_for(lock, stop, std::chrono::milliseconds(200), [&] { return verdict_.has_value(); });
  }
  outcome_.waited = Steady::now() - from;
  // The verdict is looked at first: Refuse records it before cancelling, so the destination gets
  // the reason given rather than a plain context error.
  if (verdict_) return *verdict_;
  return work_.Err();
}

bool GatedUpload::decide(Status verdict) {
  {
    std::lock_guard lock(mu_);
    if (verdict_) return false;
    verdict_ = std::move(verdict);
  }
  cv_.notify_all();
  return true;
}

void GatedUpload::Allow() {
  decide(Ok());
}

void GatedUpload::Refuse(const Error& why) {
  // Parts still on their way are of no use once refused.
  if (decide(Fail(why))) work_.Cancel();
}

GatedUpload::Outcome GatedUpload::Wait() {
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

}  // namespace tarnwell::backup
