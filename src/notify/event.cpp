/*
 * Builds the Event for a finished run, an alarm or a test, and renders it as an e-mail subject and
 * body or as the webhook's JSON. FromRun, ForAlarm and ForTest do the choosing, clipping and
 * redacting; Subject, Body and PayloadJSON only read the finished Event, so the channels agree on
 * status and error text. Values that are not known stay empty and come out as a dash, a missing
 * row or a JSON null.
 */
#include "notify/event.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "mailreport/mailreport.h"
#include "version/version.h"

namespace tarnwell::notify {
namespace {

// The history marks a missing time with zero; turned into none here, it cannot be shown as a real
// date or enter a duration.
std::optional<SysTime> timeOf(SysTime t) {
  if (history::IsZero(t)) return std::nullopt;
  return t;
}

std::string jobName(const config::BackupJob* job, const std::string& id) {
  // A blank name gives way to the id, and clipJob keeps either on one line, which matters because
  // the result goes into the mail's subject.
  return mailreport::clipJob(job && !TrimSpace(job->name).empty() ? job->name : id);
}

std::string customerOf(const config::BackupJob* job) {
  // Returns before clipJob, which would turn a blank customer into "backup".
  if (!job || TrimSpace(job->customer).empty()) return {};
  return mailreport::clipJob(job->customer);
}

std::string shown(std::optional<SysTime> t, const cctz::time_zone& zone) {
  // The dash keeps the row in the body, where an empty text would be dropped.
  if (!t) return "—";
  return cctz::format("%d/%m/%Y %H:%M:%S", *t, zone);
}

nlohmann::ordered_json timeJSON(std::optional<SysTime> t) {
  return t ? nlohmann::ordered_json(FormatRFC3339(*t)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::run:
      return "run";
    case Kind::alarm:
      return "alarm";
    case Kind::alarm_cleared:
      return "alarm_cleared";
    case Kind::test:
      return "test";
  }
  return "run";
}

std::vector<std::string> LogTail(std::string_view log, size_t lines) {
  std::vector<std::string> out;
  for (const auto& line : Split(log, "\n")) {
    if (TrimSpace(line).empty()) continue;
    // Blank lines are skipped before counting, so they take no place in the tail: of 20 lines with
    // text and a limit of 15, the first 5 go. Each line is redacted and cut on its own.
    out.push_back(mailreport::RedactLogLine(line));
  }
  if (out.size() > lines) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(lines));
  return out;
}

Event FromRun(const config::File& cfg, const std::string& jobID, const history::RunRecord* rec,
              const Error* runErr, SysTime now) {
  Event e;
  e.kind = Kind::run;
  e.at = now;
  e.job_id = jobID;
  const config::BackupJob* job = nullptr;
  // A job no longer in the configuration still gets its message, under its id and without a
  // customer.
  if (auto j = cfg.BackupJobByID(jobID)) job = *j;
  e.job_name = jobName(job, jobID);
  e.customer = customerOf(job);
  std::string err;
  if (rec) {
    e.run_id = rec->id;
    e.started_at = timeOf(rec->started_at);
    e.finished_at = timeOf(rec->finished_at);
    e.size = rec->size;
    e.key = rec->remote_key;
    err = rec->error;
    e.log_tail = LogTail(rec->log, kLogTailLines);
  }
  // Success needs a record that says so and no error from the caller. A run without a record, or
  // one marked as a success but handed in with an error, is reported as a failure.
  bool ok = !runErr && rec && rec->status == history::RunStatus::Success;
  e.status = ok ? "success" : "failure";
  // The record's own error text comes first; the caller's fills in only when the record has none.
  if (err.empty() && runErr) err = runErr->Text();
  e.error = ok ? std::string() : mailreport::Redact(err);
  // A run with no recorded end is taken to end now, so a start at 01:30 reported at 01:42 still
  // shows 12 minutes.
  if (!e.finished_at) e.finished_at = now;
  return e;
}

// The run fields stay unset, so the JSON carries null for the run's id, times and key, and 0 for
// the size.
Event ForAlarm(const config::BackupJob& job, std::optional<SysTime> lastSuccess, bool cleared, SysTime now) {
  Event e;
  e.kind = cleared ? Kind::alarm_cleared : Kind::alarm;
  e.status = cleared ? "ok" : "alarm";
  e.at = now;
  e.job_id = job.id;
  e.job_name = jobName(&job, job.id);
  e.customer = customerOf(&job);
  e.alarm_after_hours = job.alarm_after_hours;
  e.last_success_at = lastSuccess;
  return e;
}

// Belongs to no job; PayloadJSON sends a null job for this kind instead of an object of empty
// texts.
Event ForTest(SysTime now) {
  Event e;
  e.kind = Kind::test;
  e.status = "test";
  e.at = now;
  return e;
}

std::string Subject(const Event& e) {
  // Job "Dados" of customer "Matriz" reads "Dados (Matriz)"; without a customer the brackets are
  // left out too.
  std::string who = e.customer.empty() ? e.job_name : e.job_name + " (" + e.customer + ")";
  switch (e.kind) {
    case Kind::run:
      return (e.status == "success" ? "Backup concluído: " : "Falha no backup: ") + who;
    case Kind::alarm:
      return fmt::format("Alerta: sem backup com sucesso há mais de {} h — {}", e.alarm_after_hours, who);
    case Kind::alarm_cleared:
      return "Alerta encerrado: backup voltou a funcionar — " + who;
    case Kind::test:
      return "Tarnwell: mensagem de teste ✓";
  }
  return "Tarnwell";
}

std::string Body(const Event& e, const cctz::time_zone& zone) {
  std::string b;
  // Drops a row whose value is empty, so callers below can pass customer, key and error without
  // testing them first.
  auto line = [&](std::string_view label, const std::string& value) {
    if (!value.empty()) b += fmt::format("{}: {}\n", label, value);
  };
  switch (e.kind) {
    case Kind::test:
      b += "Esta é uma mensagem de teste do Tarnwell.\n";
      b += "Se ela chegou, os avisos de backup também chegarão por este caminho.\n";
      break;
    case Kind::alarm:
    case Kind::alarm_cleared:
      b += e.kind == Kind::alarm
               ? fmt::format("O backup \"{}\" não tem execução com sucesso há mais de {} horas.\n",
                             e.job_name, e.alarm_after_hours)
               : fmt::format("O backup \"{}\" voltou a ter uma execução com sucesso.\n", e.job_name);
      b += "\n";
      line("Backup", e.job_name);
      line("Cliente", e.customer);
      // Says in words that no success is recorded, where shown would give only a dash.
      line("Último sucesso", e.last_success_at ? shown(e.last_success_at, zone) : "nenhum registrado");
      break;
    case Kind::run: {
      bool ok = e.status == "success";
      b += ok ? "O backup terminou com sucesso.\n" : "O backup falhou.\n";
      b += "\n";
      line("Backup", e.job_name);
      line("Cliente", e.customer);
      line("Situação", ok ? "sucesso" : "falha");
      line("Início", shown(e.started_at, zone));
      line("Término", shown(e.finished_at, zone));
      // A clock set back during the run can put the end before the start; the duration is then
      // left out rather than shown as negative.
      if (e.started_at && e.finished_at && *e.finished_at >= *e.started_at) {
        line("Duração", FormatDuration(*e.finished_at - *e.started_at));
      }
      if (e.size > 0) line("Tamanho", HumanSize(e.size));
      line("Arquivo", e.key);
      line("Erro", e.error);
      if (!e.log_tail.empty()) {
        b += "\nÚltimas linhas do registro:\n";
        for (const auto& l : e.log_tail) b += "  " + l + "\n";
      }
      break;
    }
  }
  b += fmt::format("\n— Tarnwell {}\n", version::kVersion);
  return b;
}

std::string PayloadJSON(const Event& e) {
  // The ordered type writes the members in the order given here. duration_sec is entered as null
  // to hold its place and is filled in below. The log tail is not among them: only the e-mail
  // carries it.
  nlohmann::ordered_json j = {
      {"event", KindName(e.kind)},
      {"job", e.kind == Kind::test
                  ? nlohmann::ordered_json(nullptr)
                  : nlohmann::ordered_json{{"id", e.job_id}, {"name", e.job_name}, {"customer", e.customer}}},
      {"status", e.status},
      {"run_id", e.run_id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.run_id)},
      {"started_at", timeJSON(e.started_at)},
      {"finished_at", timeJSON(e.finished_at)},
      {"duration_sec", nullptr},
      {"size_bytes", e.size},
      {"key", e.key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.key)},
      {"error", e.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.error)},
      {"alarm_after_hours", e.alarm_after_hours},
      {"last_success_at", timeJSON(e.last_success_at)},
      {"sent_at", FormatRFC3339(e.at)},
      {"version", std::string(version::kVersion)},
  };
  if (e.started_at && e.finished_at && *e.finished_at >= *e.started_at) {
    // Seconds with their fraction: a run from 10:00:00 to 10:01:30 gives 90.0. The test above is
    // the one Body uses, so both channels leave the duration out in the same cases.
    j["duration_sec"] = std::chrono::duration<double>(*e.finished_at - *e.started_at).count();
  }
  // Bytes that are not valid UTF-8, as a key might hold, become the replacement character; the
  // default handler would throw and the whole notification would be lost.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnwell::notify
