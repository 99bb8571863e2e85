#include "backup/recorder.h"

#include "backup/engine.h"
#include "backup/hint.h"
#include "base/timefmt.h"
#include "platform/host.h"

namespace tarnwell::backup {

namespace {

// The end of a run is written even when the run was cancelled: otherwise a cancelled run would stay
// "running" in the history for good.
Context historyCtx() { return Context::Background(); }

}  // namespace

RunRecorder::RunRecorder(std::shared_ptr<history::Store> store, int64_t historyKeep, ProgressFunc progress,
                         LiveUpdateFunc live, std::shared_ptr<Clock> clock)
    : store_(std::move(store)),
      historyKeep_(historyKeep < 1 ? 100 : historyKeep),
      progress_(std::move(progress)),
      live_(std::move(live)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

void RunRecorder::Open(const Context& ctx, const std::string& jobID, std::shared_ptr<RunLog> log) {
  {
    std::lock_guard lock(mu_);
    run_ = history::RunRecord{};
    run_.id = NewRunID();
    run_.job_id = jobID;
    run_.started_at = clock_->Now();
    run_.status = history::RunStatus::Running;
    run_.log = log->String();
    log_ = log;
    open_ = true;
  }
  log->SetHook([this](const std::string& text) {
    {
      std::lock_guard lock(mu_);
      run_.log = text;
    }
    emitLive(true, text);
  });
  if (store_) (void)store_->InsertRun(ctx, Copy());
}

std::string RunRecorder::ID() {
  std::lock_guard lock(mu_);
  return run_.id;
}

history::RunRecord RunRecorder::Copy() {
  std::lock_guard lock(mu_);
  return run_;
}

void RunRecorder::Report(const std::string& st, int pct, const std::string& msg) {
  {
    std::lock_guard lock(mu_);
    stage_ = st;
    percent_ = pct;
    message_ = msg;
  }
  if (progress_) progress_(st, pct, msg);
  emitLive(false, "");
}

void RunRecorder::emitLive(bool force, const std::string& logText) {
  if (!live_) return;
  LiveStatus s;
  std::shared_ptr<RunLog> log;
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    auto now = clock_->Mono();
    if (!force && lastLive_ && now - *lastLive_ < std::chrono::milliseconds(450)) return;
    lastLive_ = now;
    s.run_id = run_.id;
    s.job_id = run_.job_id;
    s.stage = stage_;
    s.percent = percent_;
    s.message = message_;
    s.status = history::StatusText(run_.status);
    s.active = run_.status == history::RunStatus::Running;
    log = log_;
  }
  // The log's own lock is taken only after ours is released.
  s.log = !logText.empty() ? logText : (log ? log->String() : "");
  live_(std::move(s));
}

void RunRecorder::Save() {
  Update([&](history::RunRecord& r) { r.log = log_->String(); });
  if (store_) (void)store_->UpdateRun(historyCtx(), Copy());
}

int RunRecorder::MarkCopiesRemoved(const std::string& jobID, const std::function<bool(const std::string&)>& gone) {
  if (!store_) return 0;
  // Every run the history still keeps of this job (it keeps at most history_keep runs of all jobs).
  auto runs = store_->ListRuns(historyCtx(), jobID, 1000000);
  if (!runs) return 0;
  const std::string self = ID();
  SysTime now = clock_->Now();
  int marked = 0;
  for (const auto& r : *runs) {
    if (r.id == self || !r.kind.empty() || r.remote_key.empty() || !history::IsZero(r.copy_removed_at)) continue;
    if (!gone(r.remote_key)) continue;
    if (store_->MarkCopyRemoved(historyCtx(), r.id, now)) ++marked;
  }
  return marked;
}

void RunRecorder::finish(history::RunStatus status, const std::string& error, const Error* interruptedAt) {
  SysTime end = clock_->Now();
  Update([&](history::RunRecord& r) {
    r.status = status;
    if (!error.empty()) r.error = error;
    r.finished_at = end;
  });
  log_->Section("resultado");
  log_->Line("status: %s", history::StatusText(status));
  if (interruptedAt) log_->Line("interrompido em: %v", *interruptedAt);
  if (!error.empty()) log_->Line("erro: %s", error);
  log_->Line("fim: %s", FormatRFC3339(end));
  // This process only: gbak and the restore test's engine run in processes of their own.
  log_->Line("memória do processo (pico): %d MiB", platform::PeakMemoryBytes() >> 20);
  Save();
  if (store_) (void)store_->PruneRuns(historyCtx(), static_cast<int>(historyKeep_));
}

RunOutcome RunRecorder::RecordFailure(const Context& ctx, history::RunStatus status, const Error& err) {
  // A cancel shows up in whatever step it cut short, as gbak's or an action's failure; the user asked
  // for it, so the record says so instead of diagnosing a server that did nothing wrong.
  if (ctx.Cancelled()) {
    Error cancelled = Error(std::string(kCancelledByUser)).With(Cancelled{});
    finish(history::RunStatus::Cancelled, cancelled.Text(), &err);
    return {Copy(), Fail(cancelled)};
  }
  Update([&](history::RunRecord& r) { r.hint = Hint(err); });
  finish(status, err.Text(), nullptr);
  return {Copy(), Fail(err)};
}

RunOutcome RunRecorder::RecordPartial(const Error& err, const std::string& hint) {
  Update([&](history::RunRecord& r) { r.hint = hint.empty() ? Hint(err) : hint; });
  finish(history::RunStatus::Partial, err.Text(), nullptr);
  return {Copy(), Fail(err.With(kind::Partial{}))};
}

RunOutcome RunRecorder::RecordSuccess() {
  finish(history::RunStatus::Success, "", nullptr);
  return {Copy(), Ok()};
}

}  // namespace tarnwell::backup
