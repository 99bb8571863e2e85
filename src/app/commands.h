// The operations behind the command line's subcommands, and the texts a test's outcome is shown with on the
// pages and on the command line alike. Each reads config.yaml as it is on disk, so a subcommand run next to
// an open window sees what the window saved.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace tarnwell::app {

// How an outcome is shown: a title, a sentence, a hint and the tool's own words.
struct TestResult {
  bool ok = false;
  std::string title, message, hint, log;
};

// A connection test's outcome as people read it: a Firebird failure the system can explain gets its title,
// message and hint; any other failure says "Falha no teste" with the error.
TestResult FirebirdTestResult(const Status& st);
// A destination test's outcome; local names the folder's hints instead of the bucket's.
TestResult DestinationTestResult(const Status& st, bool local);

// The secret store for this process: the flag's, else the configuration's, else "auto". A store that
// cannot be used answers every call with why, so whatever needs no secret still works.
void UseSecretStore(const std::string& flag);
// The store names this system offers, as a list people read: "auto, secret-service, systemd-creds ou file"
// on Linux, "auto, credential-manager ou file" on Windows; withAuto false leaves "auto" out.
std::string SecretStoreChoices(bool withAuto, std::string_view lastJoin = " ou ");

// Creates config.yaml with its defaults when missing; its path.
Result<std::string> EnsureConfig();
// Every value of config.yaml the program refuses (one it cannot read, one the field rules refuse), one
// line each with its record and field.
Result<std::vector<std::string>> CheckConfig();
// The field rules as the pages are served them (JSON text).
std::string FieldRulesText();

// app.timezone of config.yaml, the zone schedules run by; "" when unset or the file cannot be read.
std::string ConfiguredTimezone();

// Root at a terminal on a data folder another account owns (a server's, /var/lib/tarnwell): the secrets
// the configuration names are read first, with root's rights (the systemd-creds store is root's), then
// this process becomes that account for good, so nothing it writes there is root's. The account's name;
// "" when there was nothing to do (not root, or the folder is root's own).
Result<std::string> ActAsDataFolderOwner();

// The secret store's entries by reference. HasSecret: false when the store has no such entry, an error
// when the store could not answer. SetSecret gives where the entry went.
Result<std::string> SetSecret(const std::string& ref, const std::string& value);
Result<bool> HasSecret(const std::string& ref);
Status DeleteSecret(const std::string& ref);

// Moves every secret the configuration names (and the report service's token) into the named store, reads
// each back there, then removes it from the current one; app.secret_store names the new store only when
// all arrived. say gets one line per secret. Returns how many moved, or why the configuration was left.
Result<int> MigrateSecrets(const std::string& store, const std::function<void(const std::string&)>& say);

// Tests a saved connection with a metadata-only backup. An error: the configuration or the connection
// could not be read, or a failure with nothing more to say than its text.
Result<TestResult> TestConnection(const std::string& id);
// Writes and deletes a probe file at a saved destination.
Result<TestResult> TestDestination(const Context& ctx, const std::string& id);

// The recorded runs, newest first, as a table under a header line (local start, id, job, kind, status as
// the pages say it, size, duration, key or error): all jobs', or one job's. limit 0: the history's default.
// A job neither saved nor recorded: an error of kind NotFound.
Result<std::vector<std::string>> HistoryLines(const Context& ctx, const std::string& jobID, int limit);

// One line per notification channel after sending each a test message; an error when none is configured.
struct ChannelResult {
  std::string channel;
  bool ok = false;
  std::string detail;
};
Result<std::vector<ChannelResult>> TestNotifications(const Context& ctx, const Clock& clock);

// The next n run times (RFC 3339) of a schedule expression in zone, after `from`, each shown in the
// expression's own zone when it names one. Fewer than n when the schedule ends within five years; none when
// it never runs. An error when the expression is refused, in the parser's words.
Result<std::vector<std::string>> NextRunTimes(const std::string& expr, const cctz::time_zone& zone, SysTime from,
                                              int64_t n);

// What tells a saved config.yaml from the one read: it is replaced by a rename, so the file's id changes.
using ConfigStamp = std::tuple<uint64_t, int64_t, int64_t>;
ConfigStamp ConfigFileStamp();

}  // namespace tarnwell::app
