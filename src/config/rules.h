// What each field of a record may hold: one table per record, beside the field list. The same tables
// judge a hand-edited config.yaml on load, a record the pages save, and are served to the pages so the
// browser checks with them before sending.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwell::config {

// One refused value: which list and record it is in, which field, and why, in Portuguese.
struct Problem {
  std::string list;  // the document's key: "backup_jobs", "firebird_profiles", "app", …
  std::string id;    // the record's id; empty for a record without one
  std::string field;
  std::string label;  // the field as the pages name it ("retenção"); empty for a field without a rule
  std::string message;
  // False for a value with a fallback where it is read (a window bound that is no time means no window):
  // it is named, and its job still runs.
  bool blocks = true;
  // A record of a list written without an id is named by its place there, from 0.
  int64_t index = -1;
  // "backup_jobs[diario].retention_count": the record and the field.
  std::string Where() const;
  // "backup_jobs[diario].retention_count (retenção): mantenha de 1 a 1000 backups (0: sem limite)";
  // "firebird_profiles[#1].port (porta): …" for the second connection when it has no id.
  std::string Text() const;
};

// Every value of the record the rules refuse, in field order; empty when all is well. Values a record
// leaves at zero or empty mean the documented default and pass.
std::vector<Problem> Check(const AppSettings& r);
std::vector<Problem> Check(const FirebirdProfile& r);
std::vector<Problem> Check(const CloudProfile& r);
std::vector<Problem> Check(const BackupJob& r);
std::vector<Problem> Check(const Notifications& r);
// Every record of the document.
std::vector<Problem> Check(const File& f);

// Every value of a config.yaml text the program refuses, by record and field: first those it cannot read
// at all (while one is there the file is not loaded), then those the rules refuse. An error only for a
// text that is not a YAML document of records.
Result<std::vector<Problem>> CheckYAML(const std::string& text);

// Every problem's text, joined with "; ", for a log line or a message.
std::string JoinProblems(const std::vector<Problem>& problems);

// The first problem of a record as an error of kind Invalid with its field; Ok when there is none.
Status FirstProblem(const std::vector<Problem>& problems);

// The id of a record being made: the rule the pages show beside "ID".
Status CheckNewID(const std::string& id);

// The problems that keep one job from running, as the scheduler and a run see them: the job's own, its
// connection's and its destination's (a bad port there stops the job too).
std::vector<Problem> ProblemsOfJob(const File& f, const BackupJob& job);
// The job's further destinations: each one there, none the main one, none twice.
std::vector<Problem> CopyToProblems(const File& f, const BackupJob& job);

// The tables as the pages read them: {"backup_jobs": {"retention_count": {"min":1,"max":1000,…}}, …}.
nlohmann::json RulesJSON();

}  // namespace tarnwell::config
