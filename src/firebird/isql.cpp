/*
 * Runs isql on one-statement scripts to drop a database or to see whether one opens. ResolveIsql
 * gives the program path the other two functions expect; each of them has scriptCommand write its
 * script into the caller's workDir and build the child, then takes the success of process::Run as
 * the answer. The script files have fixed names and are not removed here, so workDir belongs to
 * one caller at a time and is that caller's to delete.
 */
#include "firebird/isql.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/fspath.h"
#include "base/retry.h"
#include "base/strings.h"

#include "process/process.h"
#include "firebird/diagnose.h"
#include "firebird/gbak_command.h"
#include "firebird/internal.h"

namespace tarnwell::firebird {

namespace fs = std::filesystem;

Result<std::string> ResolveIsql(const std::string& gbakPath) {
  fs::path dir = PathOf(gbakPath).parent_path();
  for (const char* name : {"isql-fb", "isql", "isql.exe"}) {
    std::error_code ec;
    fs::path p = dir / name;
    // A bare "gbak" has no parent folder; without the empty test the names would be looked up in
    // the current directory.
    if (!dir.empty() && fs::is_regular_file(p, ec)) return UTF8Of(p);
  }
  // isql-fb goes first because unixODBC also installs a program called isql.
  for (const char* name : {"isql-fb", "isql"}) {
    if (auto found = process::LookPath(name)) return *found;
  }
  return Failf("isql não encontrado junto do gbak ({})", gbakPath);
}

namespace {

// isql reading a one-line script from the private workDir, the password in its environment only.
Result<process::Command> scriptCommand(const std::string& isqlPath, const std::string& dsn, const std::string& user,
                                       const std::string& password, const std::string& workDir,
                                       const std::string& name, const std::string& sql) {
  const std::string script = workDir + "/" + name;
  {
    // The inner block closes the file before the command that reads it is handed back; trunc
    // replaces a script left by an earlier call.
    std::ofstream f(PathOf(script), std::ios::trunc);
    f << sql << "\n";
    if (!f) return Failf("write {}", script);
  }
  process::Command cmd;
  cmd.path = isqlPath;
  // -b makes isql stop at the first error and exit with a failure, which is how a refused
  // statement reaches the caller of process::Run.
  cmd.args = {"-q", "-b", "-user", user, "-i", script, dsn};
  cmd.env[std::string(kPasswordEnv)] = password;
  cmd.mergeStderr = true;
  process::HideConsole(cmd);
  return cmd;
}

}  // namespace

Status DropDatabase(const Context& ctx, const std::string& isqlPath, const std::string& dsn,
                    const std::string& user, const std::string& password, const std::string& workDir) {
  auto cmd = scriptCommand(isqlPath, dsn, user, password, workDir, "drop.sql", "drop database;");
  if (!cmd) return Fail(cmd.error());
  // The server may still hold the database a moment after the restore that made it ended: every second,
  // ten times; a cut wait answers the last refusal.
  RetryPolicy p{.attempts = 10, .first_wait = std::chrono::seconds(1), .factor = 1, .end_says_context = false};
  return RetryStatus(ctx, *SystemClock(), p, [&](int) -> Status {
    process::Output partial;
    auto out = process::Run(ctx, *cmd, &partial);
    if (out) return Ok();
    // With stderr merged, partial.out holds what isql printed before failing; when no line of it
    // is useful, the run's own error is reported instead.
    std::string said = firstUsefulLine(partial.out);
    return Fail((said.empty() ? out.error() : Error(said)).Wrapf("isql drop database {}", dsn));
  });
}

bool DatabaseOpens(const Context& ctx, const std::string& isqlPath, const std::string& dsn, const std::string& user,
                   const std::string& password, const std::string& workDir) {
  // rdb$database is a system table with one row in every Firebird database, so the query needs
  // nothing of the user's.
  auto cmd = scriptCommand(isqlPath, dsn, user, password, workDir, "open.sql", "select 1 from rdb$database;");
  // A script that could not be written also answers false, so false alone does not prove that the
  // database is gone.
  if (!cmd) return false;
  process::Output out;
  return bool(process::Run(ctx, *cmd, &out));
}

}  // namespace tarnwell::firebird
