/*
 * Does the work behind the pages' requests and the schedule, on top of the application core.
 * Settings come from the core as shared snapshots; a saved change goes to the core first and then
 * to the schedule agent. A due job arrives through the agent's callback, takes the run slot or
 * queues for it, and runs under a context that can be cancelled. The mutex mu guards the agent,
 * the waiting jobs, the progress and the downloads, and is let go before long waits. Shutdown must
 * finish before the object goes, since the agent's callback points to it.
 */
#include "app/service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/control.h"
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
#include "platform/dialogs.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/toast.h"
#include "platform/taskkill.h"
#include "scheduler/cron.h"
#include "secrets/secrets.h"
#include "storage/local.h"
#include "version/version.h"

namespace tarnwell::app {

using namespace std::chrono_literals;


// The core gets its own reference to the clock before the service takes this one, so both read the
// same time. A core that fails to open yields its error and no service.
Result<std::unique_ptr<Service>> Service::Open(std::shared_ptr<Clock> clock) {
  auto core = App::Open(clock);
  if (!core) return Fail(core.error());
  return std::make_unique<Service>(std::move(*core), std::move(clock));
}

Service::Service(std::unique_ptr<App> core, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), app(std::move(core)) {
  // The exit waits on a detached thread, so ApplyUpdate can still return its result to the caller
  // during those 300 ms. _Exit then ends the process without running destructors or exit handlers.
  exitAfterUpdate = [] {
    std::thread([] {
      std::this_thread::sleep_for(300ms);
      std::_Exit(0);
    }).detach();
  };
}

// Downloads that nobody collected are removed from disk here. The error code keeps a folder that
// can't be deleted from throwing out of the destructor, and the loop goes on to the next one.
Service::~Service() {
  std::lock_guard lock(mu);
  for (auto& [ticket, d] : downloads) {
    std::error_code ec;
    std::filesystem::remove_all(PathOf(d.file.folder), ec);
  }
}

Status Service::reload() {
  if (auto st = app->Reload(); !st) return st;
  reloadScheduler();
  return Ok();
}

void Service::reloadScheduler() {
  std::shared_ptr<scheduler::Agent> ag;
  config::FilePtr cfg;
  {
    // Both pointers are copied under mu and used after it is released: the local reference keeps
    // the agent alive even if Shutdown takes it out of the service meanwhile.
    std::lock_guard lock(mu);
    ag = agent;
    cfg = app->Config();
  }
  if (!ag || !cfg) return;
  // The new configuration is already in force in the core at this point, so a refusal by the agent
  // is shown to the user and doesn't fail the caller.
  if (auto st = ag->SetConfig(cfg); !st) platform::Toast("Agendamento não recarregado: " + st.error().Text());
}

// ---- preferences and program facts

Result<config::FilePtr> Service::GetConfig() {
  return app->Config();
}

Status Service::SaveAppSettings(config::AppSettings s) {
  // Brings the history limit into 1 to 10000, with 100 for zero or less: -5 becomes 0 and then
  // 100, 50 stays, 25000 becomes 10000.
  if (s.history_keep < 0) s.history_keep = 0;
  if (s.history_keep == 0) s.history_keep = 100;
  if (s.history_keep > 10000) s.history_keep = 10000;
  // The secret store is the machine's choice (flag, or secret migrate), not a preference of the pages.
  s.secret_store = app->Config()->app.secret_store;
  s.default_path_template = TrimSpace(s.default_path_template);
  // A blank template is a valid choice and skips the check. A bad one returns here, before
  // anything has been saved.
  if (!s.default_path_template.empty()) {
    if (auto st = pathlayout::CheckTemplate(s.default_path_template, "default_path_template"); !st) return st;
  }
  if (auto st = app->SaveAppSettings(s); !st) return st;
  // Applies the new limit to the runs already recorded. A failure is ignored on purpose of the
  // cast, as the preferences themselves are saved by now.
  if (auto store = app->Store()) (void)store->PruneRuns(Context::Background(), static_cast<int>(s.history_keep));
  // Autostart lives outside config.yaml and is set after the save, so when it fails the error text
  // says that the preferences were saved.
  if (auto st = platform::SetAutostart(s.start_with_windows, s.start_minimized); !st) {
    return Fail(st.error().Wrap("salvar preferências ok, mas falhou autostart"));
  }
  reloadScheduler();
  return Ok();
}

std::string Service::ConfigPath() const { return config::ConfigPath(); }

// A saved address wins over the built-in one. Both are trimmed, so a setting of spaces alone
// counts as blank.
std::string Service::updateBaseURL(const config::AppSettings& s) const {
  std::string u = TrimSpace(s.update_base_url);
  return u.empty() ? TrimSpace(version::DefaultUpdateBaseURL()) : u;
}

Result<update::CheckResult> Service::CheckForUpdates() {
  platform::HttpClient client({.timeout = 60s});
  auto r = update::Check(&client, *clock_, updateBaseURL(app->Config()->app), AppVersion());
  if (!r) return Fail(r.error());
  // Marked only once an answer has come: a check that failed returned above and leaves the earlier
  // mark as it was.
  update::MarkChecked(*clock_, config::DefaultDir(), r->message);
  return r;
}

Status Service::ApplyUpdate() {
  // Refused before the check, so an installer that could not run here is never downloaded.
  if (auto st = update::InstallSupported(); !st) return st;
  platform::HttpClient client({.timeout = 60s});
  auto r = update::Check(&client, *clock_, updateBaseURL(app->Config()->app), AppVersion());
  if (!r) return Fail(r.error());
  // Each case that leaves nothing to install ends here with its own message, before the download
  // folder is used.
  if (r->disabled) return Fail(Error(r->message));
  if (!r->update_available) return Fail(Error("nenhuma atualização disponível"));
  if (TrimSpace(r->setup_url).empty()) return Fail(Error("manifesto sem setup_url"));
  std::string folder = UTF8Of(std::filesystem::temp_directory_path() / "tarnwell-updates");
  // The installer gets 15 minutes, against the 60 seconds allowed for the check, because it is a
  // far larger transfer.
  platform::HttpClient big({.timeout = 900s});
  auto file = update::DownloadSetup(&big, r->setup_url, r->sha256, folder);
  if (!file) return Fail(file.error());
  if (auto st = update::ApplySetup(*file); !st) return st;
  // Reached only after the installer was handed over without error, so a failed update leaves the
  // program running. An empty function means no exit.
  if (exitAfterUpdate) exitAfterUpdate();
  return Ok();
}

// Has three results: an error when the check failed, an empty optional when there is nothing to
// tell (not wanted, not due, disabled or up to date), and the check's result when an update is
// available.
Result<std::optional<update::CheckResult>> Service::MaybeBackgroundUpdateCheck() {
  if (!app->Config()->app.WantsUpdateCheck() || !update::ShouldCheckDaily(*clock_, config::DefaultDir())) {
    return std::optional<update::CheckResult>();
  }
  auto r = CheckForUpdates();
  if (!r) return Fail(r.error());
  if (r->disabled || !r->update_available) return std::optional<update::CheckResult>();
  return std::optional<update::CheckResult>(*r);
}

SchedulerStatus Service::GetSchedulerStatus() {
  std::vector<std::string> problems;
  for (const auto& p : config::Check(*app->Config())) problems.push_back(p.Text());
  // The rules are judged before mu is taken, as they need only the configuration. Without an agent
  // the message is schedulerOff, which stays empty unless another process was found holding the
  // scheduler.
  std::lock_guard lock(mu);
  if (!agent) return {false, 0, true, schedulerOff, shell, {}, std::move(problems)};
  return {true, agent->ScheduledCount(), true, "", shell, agent->Skipped(), std::move(problems), agent->Location().name()};
}

// ---- retention preview

Result<backup::RetentionView> Service::PreviewRetention(RetentionPreviewInput in) {
  // Refers to this call's own copy of the input, so the default template filled in below doesn't
  // reach the caller's job or the saved one.
  auto& job = in.job;
  if (job.path_template.empty()) job.path_template = DefaultPathTemplate();
  if (auto st = pathlayout::CheckTemplate(job.path_template); !st) return Fail(st.error());
  // Only the rules judged here: a job half filled in (no name yet) still has copies to show.
  std::vector<config::Problem> rules;
  for (auto& p : config::Check(job)) {
    if (p.field == "retention_count" || p.field.starts_with("retention.")) rules.push_back(std::move(p));
  }
  if (auto st = config::FirstProblem(rules); !st) return Fail(st.error());
  auto cfg = app->Config();
  // The job may be unsaved, but its destination must already be in the saved configuration. The
  // cfg snapshot is kept in a local because the profile is used until the end.
  auto where = cfg->CloudProfileByID(job.cloud_profile_id);
  if (!where) {
    return Fail(InvalidField("cloud_profile_id",
                             fmt::format("destino {} não encontrado", Quote(job.cloud_profile_id))));
  }
  // One limit of two minutes covers both opening the destination and listing its copies.
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(2));
  auto dest = storage::NewFromProfile(ctx, *where, clock_);
  if (!dest) return Fail(dest.error());
  auto view = backup::PreviewRetention(ctx, *cfg, job, **where, **dest, backup::KindOf(job, in.zip));
  if (!view) return Fail(view.error().Wrap("listar as cópias no destino"));
  return view;
}

// ---- desktop integration

platform::AutostartStatus Service::GetAutostartStatus() { return platform::GetAutostartStatus(); }

namespace {
// Shared by the pickers: it opens the dialog at a folder derived from the path on the page. For
// the callers an empty string without an error means that the user cancelled.
Result<std::string> pick(platform::PickRequest req, const std::string& pagePath) {
  req.startDir = platform::dialogStartDir(pagePath);
  auto r = platform::Pick(req);
  // An error that comes with no path counts as a cancel, as the item dialog reports one; the common
  // dialog's own failures carry their code and are said.
  if (!r && !req.shareAware && !r.error().Find<platform::NoDisplay>()) return std::string();
  return r;
}
}  // namespace

Result<std::string> Service::PickDatabaseFile(const std::string& path) {
  platform::PickRequest req{"Selecionar base Firebird", "Escolha o arquivo .fdb ou .gdb", false,
                            {{"Firebird Database", "*.fdb;*.gdb"}, {"Todos os arquivos", "*.*"}}, "", ""};
  std::error_code ec;
  std::string name = UTF8Of(PathOf(TrimSpace(path)).filename());
  // The file name is filled in only when the path leads to an existing regular file; a folder or a
  // missing file leaves it blank.
  if (!name.empty() && name != "." && name != "\\" && std::filesystem::is_regular_file(PathOf(path), ec)) req.fileName = name;
  // With this set, pick passes on every error instead of turning it into an empty path, so a
  // failure here is not mistaken for a cancel.
  req.shareAware = true;
  return pick(req, path);
}

Result<std::string> Service::PickGbakFile(const std::string& path) {
  return pick({"Selecionar gbak", "Escolha o executável gbak do Firebird", false,
               {{"gbak", "gbak.exe;gbak"}, {"Executáveis", "*.exe"}, {"Todos os arquivos", "*.*"}}, "", ""},
              path);
}

Result<std::string> Service::PickExecutable(const std::string& path) {
  return pick({"Selecionar aplicativo", "Escolha o executável a iniciar ou o processo a encerrar", false,
               {{"Executáveis", "*.exe"}, {"Todos os arquivos", "*.*"}}, "", ""},
              path);
}

Result<std::string> Service::PickBackupFolder(const std::string& path) {
  return pick({"Selecionar pasta de backup", "Escolha a pasta onde os arquivos .fbk serão salvos", true, {}, "", ""},
              path);
}

namespace {
bool wanted(const std::filesystem::directory_entry& e, const std::string& kind) {
  // Lowercased first, so DATA.FDB matches as data.fdb does.
  std::string name = ToLowerASCII(UTF8Of(e.path().filename()));
  if (kind == "database") return name.ends_with(".fdb") || name.ends_with(".gdb");
  if (kind == "gbak") return name == "gbak" || name == "gbak.exe";
  if (kind == "executable") {
#ifdef _WIN32
    return name.ends_with(".exe");
#else
    // Outside Windows the extension says nothing, so one execute bit for owner, group or others is
    // enough: mode 0744 is listed, 0644 is not. A file whose status can't be read is left out.
    std::error_code ec;
    auto p = e.status(ec).permissions();
    return !ec && (p & (std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                        std::filesystem::perms::others_exec)) != std::filesystem::perms::none;
#endif
  }
  return false;
}

std::filesystem::path homeFolder() {
  for (const char* v : {"HOME", "USERPROFILE"}) {
    if (auto h = platform::Getenv(v); !h.empty()) return PathOf(h);
  }
  return std::filesystem::current_path();
}
}  // namespace

Result<FolderListing> Service::BrowseFolder(const std::string& path, const std::string& kind) {
  if (kind != "folder" && kind != "database" && kind != "gbak" && kind != "executable") {
    return Fail(InvalidField("kind", "tipo de seleção desconhecido " + Quote(kind)));
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path at = TrimSpace(path).empty() ? homeFolder() : PathOf(TrimSpace(path));
  // A relative path is taken from the home folder, not from wherever the process was started.
  if (at.is_relative()) at = homeFolder() / at;
  // A file shows its folder; a path that is not there yet, the nearest folder above it that is.
  while (!fs::is_directory(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  at = fs::weakly_canonical(at, ec);
  FolderListing out;
  out.path = UTF8Of(at);
  // A root is its own parent, which must give "" or the picker would offer a way up that leads
  // nowhere: /srv/data gives /srv, and / gives "".
  out.parent = at.has_parent_path() && at.parent_path() != at ? UTF8Of(at.parent_path()) : "";
  fs::directory_iterator it(at, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Fail(Error::Format("não foi possível ler a pasta {}: {}", Quote(out.path), ec.message()).With(kind::Invalid{"path"}));
  std::vector<FolderEntry> dirs, files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = UTF8Of(it->path().filename());
    if (name.empty() || name.front() == '.') continue;
    // Errors about a single entry go into their own code, so a broken link is merely left out and
    // doesn't end the listing through ec.
    std::error_code e2;
    if (it->is_directory(e2)) {
      dirs.push_back({name, UTF8Of(it->path()), true});
    } else if (kind != "folder" && it->is_regular_file(e2) && wanted(*it, kind)) {
      files.push_back({name, UTF8Of(it->path()), false});
    }
  }
  auto byName = [](const FolderEntry& a, const FolderEntry& b) { return ToLowerASCII(a.name) < ToLowerASCII(b.name); };
  std::sort(dirs.begin(), dirs.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  out.entries = std::move(dirs);
  out.entries.insert(out.entries.end(), files.begin(), files.end());
  return out;
}

std::vector<std::string> Service::RunningProcesses() { return platform::RunningImageNames(); }


// ---- start, stop and scheduled runs

Status Service::Startup(const Context&) {
  if (auto st = startScheduler(); !st) return Fail(st.error().Wrap("iniciar agendador"));
  return Ok();
}

Status Service::startScheduler() {
  // Two schedulers on one data folder would fire the same job twice: the second serves without one.
  auto held = LockInDataDir("scheduler", role);
  if (!held) {
    // Only a lock held by another process lets the service start without a schedule; other lock
    // errors fail the start.
    const auto* busy = held.error().Find<platform::LockBusy>();
    if (!busy) return Fail(held.error());
    std::string why = "os backups agendados desta pasta de dados já são executados por outro processo" +
                      (busy->holder.empty() ? std::string() : " (" + busy->holder + ")");
    logkv::Warn("scheduler not started", {{"reason", why}});
    std::lock_guard lock(mu);
    schedulerOff = why;
    return Ok();
  }
  auto ag = scheduler::Agent::NewAgent(
      app->Config(), [this](const Context& ctx, const std::string& id) { return scheduledRun(ctx, id); },
      clock_);
  // The schedules are loaded before the agent starts. If this fails, the local lock is given up on
  // return, so another process can take over the scheduling.
  if (auto st = ag->Reload(); !st) return st;
  for (const auto& s : ag->Skipped()) {
    platform::Toast("Agendamento inválido no job " + s.job_id + ": " + s.error + " — o job não será executado.");
  }
  ag->Start();
  // The scheduler's process is the one a terminal asks to run a job now: only it holds the run slot.
  auto channel = ServeControl(*this);
  if (!channel) logkv::Warn("control channel not started", {{"error", channel.error().Text()}});
  {
    std::lock_guard lock(mu);
    agent = std::move(ag);
    schedulerLock = std::move(*held);
    schedulerOff.clear();
    if (channel) control = std::move(*channel);
  }
  startAlarms(app.get());
  return Ok();
}

RunSlot::Hold Service::waitForSlot(const config::BackupJob& job, const std::string& name, const std::string& zone) {
  {
    std::lock_guard lock(mu);
    // The same job running or already waiting: one more copy right after it adds nothing.
    if (stopping || (progress.active && progress.job_id == job.id) || waitingJobs.contains(job.id)) return {};
    // From here the job counts as queued, and a second firing is refused above. That refusal
    // leaves the set alone, because the entry belongs to the first waiter.
    waitingJobs.insert(job.id);
  }
  logkv::Info("scheduled backup waiting for the run under way", {{"job", job.id}});
  platform::Toast("Backup agendado na fila: " + name + " começa quando o backup em andamento terminar.");
  // Woken when the slot is given back or the service stops; the window is looked at every second too,
  // since it closes by the clock.
  auto keepWaiting = [&] {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
    }
    return scheduler::InWindow(job.allowed_window_start, job.allowed_window_end, scheduler::NowInTZ(*clock_, zone));
  };
  RunSlot::Hold got = slot.WaitTake(keepWaiting, std::chrono::seconds(1));
  std::lock_guard lock(mu);
  // Removed whether or not the slot was won; an entry left behind would turn away later firings of
  // this job that need to wait.
  waitingJobs.erase(job.id);
  return got;
}

// Two jobs due together both run, one after the other: a job for every customer at 02:00 is the common
// case, and skipping all but one of them each night would lose backups without anyone asking for it.
Status Service::scheduledRun(const Context& ctx, const std::string& jobID) {
  auto cfg = app->Config();
  auto j = cfg->BackupJobByID(jobID);
  if (!j) return Fail(j.error());
  config::BackupJob job = **j;
  std::string name = job.name.empty() ? jobID : job.name;
  // The hold lasts until this function returns, so the slot stays taken through all the attempts
  // and no other run can slip in between two of them.
  RunSlot::Hold held = slot.TryTake();
  if (!held.Owns()) held = waitForSlot(job, name, cfg->app.timezone);
  if (!held.Owns()) {
    platform::Toast("Backup agendado ignorado: já há outro backup em andamento.");
    return Fail(Error("backup já em andamento"));
  }
  platform::Toast("Iniciando backup agendado: " + name);
  App* core = app.get();
  // The pages see a scheduled run as they see their own, and can cancel it (retries included).
  Context runCtx = ctx.WithCancel();
  auto attempt = [this, core](const Context& c, const std::string& id) -> Status {
    return runInSlot(core, c, id).err;
  };
  // A retry_count of 0 or 1 means a single direct attempt; from 2 on, RunWithRetry drives the same
  // function.
  Status st =
      job.retry_count < 2 ? attempt(runCtx, jobID) : scheduler::RunWithRetry(runCtx, *clock_, job, attempt);
  if (!st) {
    platform::Toast("Backup agendado falhou (" + name + "): " + st.error().Text());
    return st;
  }
  platform::Toast("Backup agendado concluído: " + name);
  return Ok();
}

Status Service::Shutdown() {
  std::shared_ptr<scheduler::Agent> ag;
  std::shared_ptr<notify::AlarmWatcher> watcher;
  std::shared_ptr<DestinationWatch> watched;
  App* core = nullptr;
  {
    std::lock_guard lock(mu);
    // Set before Wake, so a waiter that asks keepWaiting again finds it and gives up.
    stopping = true;
    slot.Wake();
    // The agent and the watchers are taken out under mu but stopped after it is released, because
    // a run that is ending may itself need mu.
    ag = std::move(agent);
    agent.reset();
    watcher = std::move(alarms);
    alarms.reset();
    watched = std::move(watch);
    watch.reset();
    core = app.get();
  }
  if (watcher) watcher->Stop();
  if (watched) watched->Stop();
  if (ag) {
    // Waits without a time limit until the agent's context is done; the hour only sets how often
    // the loop looks again.
    Context done = ag->Stop();
    while (!done.Done()) done.SleepFor(std::chrono::hours(1));
  }
  // A terminal's run under way ends first; the socket goes while the scheduler lock is still ours.
  std::unique_ptr<platform::ControlServer> channel;
  {
    std::lock_guard lock(mu);
    channel = std::move(control);
  }
  channel.reset();
  {
    std::lock_guard lock(mu);
    // Released after the agent and the control channel have ended, so another process can't begin
    // scheduling on this data folder while they are still at work.
    schedulerLock.reset();
  }
  // The core closes last, since the runs that were waited for above use it.
  if (core) return core->Close();
  return Ok();
}

}  // namespace tarnwell::app
