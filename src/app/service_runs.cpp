// The service: the run slot (one backup, restore or copy test at a time), live progress and the history.
#include "app/service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fspath.h"
#include "base/logkv.h"

#include "base/strings.h"
#include "cloudhelp/cloudhelp.h"
#include "config/rules.h"
#include "firebird/usererror.h"
#include "history/store.h"
#include "mailreport/mailreport.h"
#include "notify/notify.h"
#include "notify/smtp.h"
#include "pathlayout/pathlayout.h"
#include "platform/autostart.h"
#include "platform/crypto.h"
#include "platform/dialogs.h"
#include "platform/http.h"
#include "platform/toast.h"
#include "scheduler/cron.h"
#include "secrets/secrets.h"
#include "storage/local.h"
#include "version/version.h"

namespace tarnwell::app {

using namespace std::chrono_literals;

// ---- runs

backup::ProgressFunc Service::slotProgress() {
  // The callback takes mu itself, so it must not be called by code that already holds it. It
  // changes only stage, percent and message and derives active from the status, leaving the run id
  // and the log as slotLive last set them.
  return [this](const std::string& stage, int percent, const std::string& message) {
    std::lock_guard lock(mu);
    progress.stage = stage;
    progress.percent = percent;
    progress.message = message;
    // The post-actions of a run already recorded as ended report too; they do not make it run again.
    progress.active = progress.status == "running";
  };
}

backup::LiveUpdateFunc Service::slotLive() {
  // Replaces the whole record, status and run id included, so fields that the sender leaves empty
  // are emptied here as well.
  return [this](backup::LiveStatus s) {
    std::lock_guard lock(mu);
    progress = std::move(s);
  };
}

void Service::openSlot(const std::string& jobID, const Context& ctx) {
  std::lock_guard lock(mu);
  // Starting from a blank record keeps the last run's id, log and error from showing under the new
  // one. The context is kept next to it, under the same lock, so CancelRun finds both or neither.
  // Call this only with the slot held.
  progress = backup::LiveStatus{};
  progress.active = true;
  progress.job_id = jobID;
  progress.status = "running";
  progress.message = "Iniciando…";
  slotCtx = ctx;
}

// Called with the slot held; the progress record is what the pages poll, for page and scheduled runs.
backup::RunOutcome Service::runInSlot(App* core, const Context& ctx, const std::string& jobID) {
  openSlot(jobID, ctx);
  auto out = core->RunBackupLive(ctx, jobID, slotProgress(), slotLive());
  // Taken only after the run has returned, because the progress callbacks lock mu during it. It is
  // then held to the end, so a poll never sees a half-closed record.
  std::lock_guard lock(mu);
  if (alarms) alarms->Poke();
  // Dropping the context and active together makes a later CancelRun answer that nothing is
  // running.
  slotCtx.reset();
  progress.active = false;
  if (out.record) {
    progress.status = history::StatusText(out.record->status);
    progress.run_id = out.record->id;
    progress.job_id = out.record->job_id;
    progress.log = out.record->log;
    progress.percent = 100;
    if (out.record->status == history::RunStatus::Success) {
      progress.message = "Concluído";
    } else if (!out.record->error.empty()) {
      // An unsuccessful run with no error text keeps the last message that its progress reported.
      progress.message = out.record->error;
    }
  } else {
    // Refused before it started (disabled job, missing password…): nothing to show as running.
    progress.status = "failed";
    if (!out.err) progress.message = out.err.error().Text();
  }
  return out;
}

Result<history::RunRecord> Service::RunJob(const std::string& jobID) {
  auto out = RunJobOutcome(jobID);
  // A partial run saved a copy: the page gets its record, and says what is missing.
  bool partial = out.record && out.record->status == history::RunStatus::Partial;
  // A partial run carries both an error and a record, and its record is returned; any other error
  // becomes the failure. For example, a Busy answer has no record, so partial is false and the
  // error goes back.
  if (!out.err && !partial) return Fail(out.err.error());
  return *out.record;
}

backup::RunOutcome Service::RunJobOutcome(const std::string& jobID) {
  // TryTake does not wait: a second caller is refused at once. The hold lives until this method
  // returns, so it covers the whole run.
  RunSlot::Hold held = slot.TryTake();
  if (!held.Owns()) {
    // Said as a terminal's own run says it: which job holds the slot.
    std::string busy = GetProgress().job_id;
    // Three cases: the holder has no job id, as with a download or a deep check, and nothing is
    // added; the holder is this same job; or it is another job, named in brackets.
    std::string what = busy.empty() ? "" : busy == jobID ? " do job " + Quote(jobID) : " (job " + Quote(busy) + ")";
    return {std::nullopt, Fail(Error("já existe um backup em andamento" + what).With(kind::Busy{}))};
  }
  return runInSlot(app.get(), Context::Background().WithCancel(), jobID);
}

// A restore or the test of a stored copy: the same slot, progress record and cancel as a backup.
Result<history::RunRecord> Service::workInSlot(const std::string& jobID, const SlotWork& work) {
  auto out = outcomeInSlot(jobID, work);
  if (!out.err) return Fail(out.err.error());
  return *out.record;
}

backup::RunOutcome Service::outcomeInSlot(const std::string& jobID, const SlotWork& work) {
  RunSlot::Hold held = slot.TryTake();
  if (!held.Owns()) return {std::nullopt, Fail(Error("já existe um backup em andamento").With(kind::Busy{}))};
  Context ctx = Context::Background().WithCancel();
  openSlot(jobID, ctx);
  // The work runs on the caller's thread and without mu, since its callbacks take that lock. The
  // slot stays held until this method returns.
  auto out = work(ctx, slotProgress(), slotLive());
  {
    std::lock_guard lock(mu);
    slotCtx.reset();
    progress.active = false;
    progress.percent = 100;
    // err is a Status, which reads as true when there is no error; so a true err means success
    // here and in the message below.
    progress.status = out.err ? "success" : "failed";
    if (out.record) {
      progress.run_id = out.record->id;
      progress.log = out.record->log;
    }
    progress.message = out.err ? "Concluído" : out.err.error().Text();
  }
  return out;
}

Result<history::RunRecord> Service::RestoreRun(RestoreInput in) {
  auto out = RestoreOutcome(std::move(in));
  if (!out.err) return Fail(out.err.error());
  return *out.record;
}

backup::RunOutcome Service::RestoreOutcome(RestoreInput in) {
  App* core = app.get();
  // A destination in the input means the copy is addressed by place and key, with no run of the
  // history behind it, so the slot carries no job id. The lambdas capture by reference, which
  // holds because outcomeInSlot calls them before it returns.
  if (!in.dest.empty()) {
    return outcomeInSlot("", [&](const Context& ctx, backup::ProgressFunc p, backup::LiveUpdateFunc) {
      return core->RestoreCopyAt(ctx, in.dest, in.key, in.options, std::move(p));
    });
  }
  // This lookup only finds the job id to show in the progress. If it fails, the id stays empty and
  // the restore goes ahead, leaving RestoreRun to report what is wrong.
  auto src = app->Store() ? app->Store()->GetRun(Context::Background(), in.run_id) : Fail(Error("histórico indisponível"));
  std::string jobID = src ? src->job_id : "";
  return outcomeInSlot(jobID, [&](const Context& ctx, backup::ProgressFunc p, backup::LiveUpdateFunc l) {
    return core->RestoreRun(ctx, in.run_id, in.options, std::move(p), std::move(l));
  });
}

Result<history::RunRecord> Service::DeepCheckRun(const std::string& runID, const std::string& archivePassword) {
  auto out = DeepCheckOutcome(runID, archivePassword);
  if (!out.err) return Fail(out.err.error());
  return *out.record;
}

Result<std::vector<CopyEntry>> Service::ListDestinationCopies(const std::string& destID) {
  // Listing takes no slot, so it can be asked for while a backup runs; the five-minute limit keeps
  // a slow destination from holding the caller for good.
  return ListCopies(Context::Background().WithTimeout(std::chrono::minutes(5)), {.dest = destID, .config = app->Config()});
}

Result<history::RunRecord> Service::DeepCheckCopyAt(const std::string& destID, const std::string& key,
                                                    const std::string& archivePassword) {
  App* core = app.get();
  auto out = outcomeInSlot("", [&](const Context& ctx, backup::ProgressFunc p, backup::LiveUpdateFunc) {
    return core->DeepCheckCopyAt(ctx, destID, key, archivePassword, std::move(p));
  });
  if (!out.err) return Fail(out.err.error());
  return *out.record;
}

backup::RunOutcome Service::DeepCheckOutcome(const std::string& runID, const std::string& archivePassword) {
  App* core = app.get();
  return outcomeInSlot("", [&](const Context& ctx, backup::ProgressFunc p, backup::LiveUpdateFunc l) {
    return core->DeepCheckRun(ctx, runID, archivePassword, std::move(p), std::move(l));
  });
}

Result<DownloadTicket> Service::PrepareDownload(const std::string& runID) {
  RunSlot::Hold held = slot.TryTake();
  if (!held.Owns()) return Fail(Error("já existe um backup em andamento").With(kind::Busy{}));
  Context ctx = Context::Background().WithCancel();
  openSlot("", ctx);
  // Its own id in the slot, so "Cancelar" reaches it and no run of History reads as running.
  const std::string workID = "download-" + backup::NewRunID();
  {
    std::lock_guard lock(mu);
    // Has to follow openSlot, which blanks the record; set any earlier, the id would be lost.
    progress.run_id = workID;
  }
  auto file = app->FetchCopy(ctx, runID, slotProgress());
  // A cancelled fetch can end with whatever error the interruption caused, so it is replaced by
  // one that says it was cancelled. A fetch that finished before the cancel took effect still
  // counts as a success.
  if (!file && ctx.Done()) file = Fail(Error("download cancelado; nada ficou guardado aqui").With(Cancelled{}));
  // Held to the end of the method, because both the progress record and the downloads map are
  // changed below.
  std::lock_guard lock(mu);
  slotCtx.reset();
  progress.active = false;
  progress.percent = 100;
  progress.status = file ? "success" : "failed";
  progress.message = file ? "Cópia conferida; o download começa no navegador" : file.error().Text();
  if (!file) return Fail(file.error());
  dropStaleDownloads();
  std::array<unsigned char, 16> raw{};
  if (auto st = platform::RandomBytes(raw); !st) {
    // Without a ticket nobody could ever collect the copy, so its folder is removed at once. The
    // error code form keeps a failed removal from throwing over the error being returned.
    std::error_code ec;
    std::filesystem::remove_all(PathOf(file->folder), ec);
    return Fail(st.error());
  }
  // The 16 random bytes become 32 hexadecimal characters. The ticket is all that TakeDownload asks
  // for, so it must not be guessable.
  std::string ticket = platform::HexOf(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  downloads[ticket] = Prepared{*file, clock_->Mono()};
  return DownloadTicket{ticket, file->name, file->size};
}

Result<restore::Restorer::Fetched> Service::TakeDownload(const std::string& ticket) {
  std::lock_guard lock(mu);
  // Stale copies go first, so an expired ticket gets the same "not found" answer as one already
  // used.
  dropStaleDownloads();
  auto it = downloads.find(ticket);
  if (ticket.empty() || it == downloads.end()) {
    return Fail(Error("este download já foi entregue ou expirou; use “Baixar” de novo").With(kind::NotFound{}));
  }
  // The entry is copied out before the erase, which makes the ticket good for one use. From here
  // on dropStaleDownloads no longer knows the folder, so removing it falls to the caller.
  auto file = it->second.file;
  downloads.erase(it);
  return file;
}

void Service::dropStaleDownloads() {
  for (auto it = downloads.begin(); it != downloads.end();) {
    // The caller must hold mu. A copy is kept while its age is below kDownloadKept and dropped
    // when it reaches it. No timer runs this: old folders go when the next download is prepared or
    // taken.
    if (clock_->Mono() - it->second.made < kDownloadKept) {
      ++it;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(PathOf(it->second.file.folder), ec);
    it = downloads.erase(it);
  }
}

Status Service::CancelRun(const std::string& runID) {
  std::lock_guard lock(mu);
  if (!slotCtx || !progress.active) return Fail(Error("nenhum backup em andamento").With(kind::NotFound{}));
  // An empty id cancels whatever holds the slot. A given id must match, so a page still showing
  // run A cannot stop run B that started since.
  if (!runID.empty() && runID != progress.run_id) return Fail(Error("este backup já terminou").With(kind::NotFound{}));
  logkv::Info("run cancelled from the pages", {{"job", progress.job_id}, {"run", progress.run_id}});
  // Only signals the context. The slot stays taken and active stays true until the work notices
  // and returns.
  slotCtx->Cancel();
  return Ok();
}

backup::LiveStatus Service::GetProgress() {
  std::lock_guard lock(mu);
  return progress;
}

Result<history::RunRecord> Service::GetRun(const std::string& runID) {
  auto store = app->Store();
  if (!store) return Fail(Error("histórico indisponível"));
  // The history is read before mu is taken, so a slow read does not hold up the progress
  // callbacks.
  auto rec = store->GetRun(Context::Background(), runID);
  if (!rec && rec.error().Find<kind::NotFound>()) return Fail(history::NoSuchRun(runID));
  if (!rec) return Fail(rec.error());
  std::lock_guard lock(mu);
  // While the run is live its log is ahead of the stored one, so the live log and the Running
  // status are laid over a copy; the stored record is not changed. With an empty live log, the
  // stored record is returned as it is.
  if (progress.active && progress.run_id == runID && !progress.log.empty()) {
    history::RunRecord copy = *rec;
    copy.log = progress.log;
    copy.status = history::RunStatus::Running;
    return copy;
  }
  return rec;
}

Result<std::vector<history::RunRecord>> Service::ListRuns(const std::string& jobID, int limit) {
  auto runs = app->ListRuns(Context::Background(), jobID, limit);
  if (!runs) return Fail(runs.error());
  backup::LiveStatus p = GetProgress();
  // The live id may still be empty just after the slot opens, and then no row is marked. One slot
  // means at most one live run, so the search stops at the first match.
  if (p.active && !p.run_id.empty()) {
    for (auto& r : *runs) {
      if (r.id == p.run_id) {
        r.status = history::RunStatus::Running;
        break;
      }
    }
  }
  return runs;
}

Status Service::VerifyRun(const std::string& runID) {
  // No slot is taken here, unlike the deep check, so this can be asked for while a backup runs and
  // leaves the progress record alone.
  return app->VerifyRun(Context::Background(), runID);
}

}  // namespace tarnwell::app
