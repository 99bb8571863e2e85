/*
 * Turns the enabled jobs of a configuration into cron entries and runs each one when it is due.
 * Reload drops the entries and builds them again under mu_; a job that fails a check is noted in
 * skipped_ and the loop goes on to the next. When an entry fires, scheduledRun fetches the
 * document through cfgMu_, tests the job's daily window and hands the job's id to the runner.
 * RunWithRetry stands apart from the agent and wraps a runner with the job's own retry settings.
 */
#include "scheduler/agent.h"

#include <limits>

#include "base/logkv.h"
#include "base/retry.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/rules.h"
#include "scheduler/internal.h"

namespace tarnwell::scheduler {
namespace {

cctz::time_zone zoneOrLocal(const std::string& name) {
  if (auto z = LoadZone(name)) return *z;
  return LocalZone();
}

}  // namespace

// The zone is fixed for the agent's life; the window check reads the current setting each time.
std::shared_ptr<Agent> Agent::NewAgent(config::FilePtr cfg, JobRunner run, std::shared_ptr<Clock> clock) {
  auto loc = zoneOrLocal(cfg ? cfg->app.timezone : std::string());
  return std::shared_ptr<Agent>(new Agent(std::move(cfg), std::move(run), loc, std::move(clock)));
}

// clock_ is declared ahead of cron_, so it copies the pointer before cron_ moves it away.
Agent::Agent(config::FilePtr cfg, JobRunner run, cctz::time_zone loc, std::shared_ptr<Clock> clock)
    : run_(std::move(run)), clock_(clock), cfg_(cfg), cfgForRuns_(cfg), cron_(loc, std::move(clock)) {}

Agent::~Agent() {
  cron_.Stop();
  // ~Cron joins the runs, which use this agent, before the members go.
}

// Ok does not mean that every job was scheduled: refused ones are reported through Skipped alone.
// With a null document the old entries still go and nothing replaces them.
Status Agent::Reload() {
  std::lock_guard lock(mu_);
  for (const auto& [job, id] : ids_) cron_.Remove(id);
  ids_.clear();
  skipped_.clear();
  if (!cfg_) return Ok();
  for (const auto& job : cfg_->backup_jobs) {
    if (!job.enabled || job.Schedules().empty()) continue;
    // A value the rules refuse (a negative retention, a port out of range) would run the job wrongly.
    if (auto problems = config::ProblemsOfJob(*cfg_, job); !problems.empty()) {
      std::string text = "configuração inválida: " + config::JoinProblems(problems);
      logkv::Error("settings refused, job not scheduled", {{"job", job.id}, {"err", text}});
      skipped_.push_back({job.id, text});
      continue;
    }
    auto s = ScheduleOf(job);
    if (!s) {
      // A file edited by hand must not keep every other job from running, nor the pages that can fix it.
      Error e = s.error().Wrapf("schedule job {}", job.id);
      logkv::Error("schedule refused, job not scheduled", {{"job", job.id}, {"err", e.Text()}});
      skipped_.push_back({job.id, "agendamento inválido: " + s.error().Text()});
      continue;
    }
    // The time found here proves that the schedule can fire and feeds the log line below; it is
    // not passed to the engine.
    auto next = (*s)->Next(clock_->Now(), cron_.Location());
    if (!next) {
      logkv::Error("schedule never fires, job not scheduled", {{"job", job.id}, {"schedule", fmt::format("{}", fmt::join(job.Schedules(), " | "))}});
      skipped_.push_back({job.id, "agendamento inválido: " + std::string(kNeverFires)});
      continue;
    }
    // An admin reads here when the job will run, on the clock it runs by (a UTC server is not the office's).
    logkv::Info("job scheduled", {{"job", job.id},
                                  {"schedule", fmt::format("{}", fmt::join(job.Schedules(), " | "))},
                                  {"next", FormatRFC3339(*next, cron_.Location())},
                                  {"timezone", cron_.Location().name()}});
    // The entry keeps its own copy because the document this reference points into can be replaced
    // while the entry lives. A changed window therefore reaches the runs only through Reload.
    config::BackupJob copy = job;
    ids_[job.id] = cron_.AddSchedule(std::move(*s), [this, copy] { scheduledRun(copy); });
  }
  return Ok();
}

Status Agent::SetConfig(config::FilePtr cfg) {
  {
    // mu_ is taken before cfgMu_, and both are released before Reload, which locks mu_ itself;
    // holding it across that call would deadlock.
    std::lock_guard lock(mu_);
    cfg_ = cfg;
    std::lock_guard l2(cfgMu_);
    cfgForRuns_ = cfg;
  }
  return Reload();
}

int Agent::ScheduledCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(ids_.size());
}

std::vector<SkippedJob> Agent::Skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

void Agent::Start() { cron_.Start(); }

Context Agent::Stop() { return cron_.Stop(); }

// Takes cfgMu_ rather than mu_, so a run starting during a Reload does not wait for it.
config::FilePtr Agent::currentConfig() const {
  std::lock_guard lock(cfgMu_);
  return cfgForRuns_;
}

void Agent::scheduledRun(const config::BackupJob& job) {
  auto cfg = currentConfig();
  auto now = NowInTZ(*clock_, cfg ? cfg->app.timezone : std::string());
  if (!InWindow(job.allowed_window_start, job.allowed_window_end, now)) {
    logkv::Info("backup outside window, skipping", {{"job", job.id}});
    return;
  }
  // The run gets a background context, and its failure ends here as a log line.
  if (auto st = run_(Context::Background(), job.id); !st) {
    logkv::Error("scheduled backup failed", {{"job", job.id}, {"err", st.error().Text()}});
  }
}

cctz::civil_second ZonedTime::Civil() const {
  return cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(time), zone);
}

ZonedTime NowInTZ(const Clock& clock, const std::string& name) {
  return {clock.Now(), zoneOrLocal(name)};
}

// Gives minutes counted from midnight: "08:30" becomes 8 * 60 + 30 = 510. "24:00" gives 1440,
// which as an end bound lets a window last through 23:59 (1439).
Result<int> parseHM(std::string_view text) {
  size_t i = 0;
  auto number = [&]() -> std::optional<int64_t> {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    size_t start = i;
    int64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + (text[i] - '0');
      // Tested after each digit, so v is stopped long before the int64_t could overflow.
      if (v > std::numeric_limits<int>::max()) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    return neg ? -v : v;
  };
  auto h = number();
  // The length is tested before text[i] is read, since the hour may have used up the whole text.
  if (!h || i >= text.size() || text[i] != ':') return Failf("invalid time of day {}", Quote(text));
  ++i;
  auto m = number();
  if (!m) return Failf("invalid time of day {}", Quote(text));
  return static_cast<int>(*h * 60 + *m);
}

bool InWindow(const std::string& start, const std::string& end, const cctz::civil_second& local) {
  if (start.empty() || end.empty()) return true;
  auto s = parseHM(start);
  auto e = parseHM(end);
  if (!s || !e) return true;
  int cur = local.hour() * 60 + local.minute();
  // For 22:00 to 06:00 the bounds are 1320 and 360: 23:30 (1410) passes the first test, 05:59
  // (359) the second, and 06:00 fails both.
  if (*e < *s) return cur >= *s || cur < *e;
  // Equal bounds also come here and match no minute, so 08:00 to 08:00 holds back every run.
  return cur >= *s && cur < *e;
}

bool InWindow(const std::string& start, const std::string& end, const ZonedTime& t) {
  return InWindow(start, end, t.Civil());
}

Status RunWithRetry(const Context& ctx, const Clock& clock, const config::BackupJob& job,
                    const JobRunner& run) {
  // The cap is applied while the count is still 64-bit, so a huge value cannot wrap when narrowed
  // to int: 0 gives 1 attempt, 5000 gives 1000.
  RetryPolicy p{.attempts = job.retry_count < 1 ? 1 : int(std::min<int64_t>(job.retry_count, 1000)),
                .first_wait = std::chrono::seconds(job.retry_interval_sec <= 0 ? 300 : job.retry_interval_sec),
                // A partial run retried its own failed destinations from the same archive already.
                .retryable = [](const Error& e) { return !e.Find<kind::Partial>(); },
                .on_retry = [&](int attempt, std::chrono::nanoseconds wait, const Error&) {
                  logkv::Info("retrying backup", {{"job", job.id}, {"attempt", attempt}, {"wait", FormatDuration(wait)}});
                }};
  return RetryStatus(ctx, clock, p, [&](int) { return run(ctx, job.id); });
}

}  // namespace tarnwell::scheduler
