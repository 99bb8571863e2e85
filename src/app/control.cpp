/*
 * Carries one request from a terminal to the scheduling process, and its outcome back, as JSON
 * objects of one line each. AskAgent writes the request and reads until an "end" object; serveOne
 * runs the work and sends "progress" objects before that end. Records and errors cross as plain
 * fields, so recordJSON and recordOf, and kindOf and errorOf, must change together. Both sides use
 * the connection from two threads at once, one to follow the work and one to pass on a cancel.
 */
#include "app/control.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/service.h"
#include "base/fspath.h"
#include "base/logkv.h"
#include "config/config.h"
#include "history/run_record.h"
#include "platform/control.h"

namespace tarnwell::app {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json recordJSON(const history::RunRecord& r) {
  return {{"id", r.id},
          {"job_id", r.job_id},
          {"status", std::string(history::StatusText(r.status))},
          {"remote_key", r.remote_key},
          {"local_path", r.local_path},
          {"error", r.error}};
}

history::RunRecord recordOf(const json& j) {
  history::RunRecord r;
  r.id = j.value("id", "");
  r.job_id = j.value("job_id", "");
  r.status = history::ParseRunStatus(j.value("status", "")).value_or(history::RunStatus::Failed);
  r.remote_key = j.value("remote_key", "");
  r.local_path = j.value("local_path", "");
  r.error = j.value("error", "");
  return r;
}

// The kinds a terminal decides by (exit 2 for a job that is not there, a cancel said as such).
std::string kindOf(const Error& e) {
  // The order decides for an error with more than one mark: a cancelled one is told as cancelled
  // even if it is also busy.
  if (IsCancelled(e)) return "cancelled";
  if (e.Find<kind::NotFound>()) return "not_found";
  if (e.Find<kind::Busy>()) return "busy";
  return "";
}

Error errorOf(const json& j) {
  Error e(j.value("error", std::string("o agente não disse por quê")));
  const std::string k = j.value("kind", "");
  if (k == "cancelled") return e.With(Cancelled{});
  if (k == "not_found") return e.With(kind::NotFound{});
  if (k == "busy") return e.With(kind::Busy{});
  // Both marks are set, so a caller that looks just for NotFound still finds it, while UnknownJob
  // tells a missing job from a missing run.
  if (k == "unknown_job") return e.With(kind::NotFound{}).With(UnknownJob{});
  return e;
}

backup::RunOutcome work(Service& svc, const AgentRequest& r) {
  if (r.op == "run") return svc.RunJobOutcome(r.id);
  if (r.op == "deep") return svc.DeepCheckOutcome(r.id, r.password);
  if (r.op == "restore") return svc.RestoreOutcome({r.id, r.restore});
  if (r.op == "verify") return {std::nullopt, svc.VerifyRun(r.id)};
  return {std::nullopt, Fail(Error("pedido desconhecido: " + r.op))};
}

void serveOne(Service& svc, platform::ControlConn& c) {
  auto line = c.ReadLine();
  if (!line) return;
  // With exceptions off, a line that is not JSON parses to a discarded value, which is not an
  // object, so one test refuses both broken text and a bare number or array.
  json req = json::parse(*line, nullptr, false);
  if (!req.is_object()) {
    (void)c.WriteLine(json{{"end", {{"error", "pedido ilegível"}}}}.dump());
    return;
  }
  AgentRequest r;
  r.op = req.value("op", "");
  r.id = req.value("id", "");
  r.password = req.value("password", "");
  r.restore.target = req.value("target", "");
  r.restore.replace = req.value("replace", false);
  r.restore.page_size = req.value("page_size", int64_t(0));
  r.restore.archive_password = r.password;
  logkv::Info("control request", {{"op", r.op}, {"id", r.id}});

  std::atomic<bool> done{false};
  backup::RunOutcome out;
  std::thread worker([&] {
    out = work(svc, r);
    // Set once out is filled; the polling thread touches out only after the join, so out needs no
    // lock.
    done = true;
  });
  // The terminal's Ctrl-C arrives as a line; it cancels only the work this channel started.
  std::mutex idMu;
  std::string runID;
  std::thread reader([&] {
    for (auto l = c.ReadLine(); l; l = c.ReadLine()) {
      if (*l != "cancel") continue;
      std::lock_guard lock(idMu);
      if (!runID.empty() && !done) (void)svc.CancelRun(runID);
    }
  });
  backup::LiveStatus said;
  while (!done) {
    std::this_thread::sleep_for(100ms);
    backup::LiveStatus p = svc.GetProgress();
    if (!p.active || p.status != "running") continue;
    {
      std::lock_guard lock(idMu);
      if (runID.empty()) runID = p.run_id;
    }
    // A line is sent on a change alone: 40 percent seen in ten polls with the same stage and
    // message gives one line, not ten.
    if (p.stage == said.stage && p.percent == said.percent && p.message == said.message) continue;
    said = p;
    (void)c.WriteLine(json{{"progress", {{"stage", p.stage}, {"percent", p.percent}, {"message", p.message}}}}.dump());
  }
  worker.join();
  json end = json::object();
  if (out.record) end["record"] = recordJSON(*out.record);
  if (!out.err) {
    end["error"] = out.err.error().Text();
    end["kind"] = kindOf(out.err.error());
    // A run that failed without a record may have named a job that does not exist; the
    // configuration decides, and unknown_job then replaces the kind set above.
    if (r.op == "run" && !out.record) {
      auto cfg = svc.GetConfig();
      if (cfg && !(*cfg)->BackupJobByID(r.id)) end["kind"] = "unknown_job";
    }
  }
  (void)c.WriteLine(json{{"end", end}}.dump());
  // The reader may be blocked in ReadLine, so the end is written first, then Shut, then the join;
  // joining before Shut could wait on the terminal.
  c.Shut();
  reader.join();
}

}  // namespace

std::string ControlSocketPath() { return UTF8Of(PathOf(config::DefaultDir()) / "control.sock"); }

Result<std::unique_ptr<platform::ControlServer>> ServeControl(Service& svc) {
  return platform::ListenControl(ControlSocketPath(), [&svc](platform::ControlConn& c) { serveOne(svc, c); });
}

std::optional<backup::RunOutcome> AskAgent(const Context& ctx, const AgentRequest& req,
                                           const std::function<void()>& connected,
                                           const backup::ProgressFunc& progress) {
  auto conn = platform::DialControl(ControlSocketPath());
  if (!conn) return std::nullopt;
  json q = {{"op", req.op}, {"id", req.id}};
  if (!req.password.empty()) q["password"] = req.password;
  if (req.op == "restore") {
    q["target"] = req.restore.target;
    q["replace"] = req.restore.replace;
    q["page_size"] = req.restore.page_size;
    if (!req.restore.archive_password.empty()) q["password"] = req.restore.archive_password;
  }
  if (auto st = (*conn)->WriteLine(q.dump()); !st) return std::nullopt;
  if (connected) connected();
  std::atomic<bool> over{false};
  std::thread cancel([&] {
    while (!over && !ctx.Done()) ctx.SleepFor(100ms);
    if (!over) (void)(*conn)->WriteLine("cancel");
  });
  // This preset failure stands unless an end arrives, so a channel that closes midway is not taken
  // for a success.
  backup::RunOutcome out{std::nullopt, Fail(Error("o agente fechou o canal sem dizer como terminou"))};
  for (auto line = (*conn)->ReadLine(); line; line = (*conn)->ReadLine()) {
    json m = json::parse(*line, nullptr, false);
    if (!m.is_object()) continue;
    if (auto p = m.find("progress"); p != m.end() && p->is_object() && progress) {
      progress(p->value("stage", ""), p->value("percent", 0), p->value("message", ""));
    }
    if (auto e = m.find("end"); e != m.end() && e->is_object()) {
      out = {};
      if (auto r = e->find("record"); r != e->end() && r->is_object()) out.record = recordOf(*r);
      if (e->contains("error")) out.err = Fail(errorOf(*e));
      break;
    }
  }
  // Must be set before the join: with ctx still alive, the cancel thread would otherwise loop on.
  over = true;
  cancel.join();
  return out;
}

}  // namespace tarnwell::app
