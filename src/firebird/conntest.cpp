/*
 * Tests a Firebird connection by letting gbak write a metadata backup to a probe file, and turns a
 * failure into a message for the user. TestConnection first refuses a blank database or an empty
 * password, then finds gbak, asks its version for the log, and runs the backup under the time
 * limit. What gbak prints passes through redactPassword before it reaches a log or a diagnosis.
 */
#include "firebird/conntest.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "base/clock.h"
#include "base/context.h"
#include "base/fspath.h"

#include "base/strings.h"
#include "base/timefmt.h"
#include "process/process.h"
#include "firebird/diagnose.h"
#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "firebird/usererror.h"
#include "platform/file.h"
#include "firebird/internal.h"

namespace tarnwell::firebird {
namespace {

// Runs cmd to the end with both outputs gathered into one text in the order they arrive.
struct Combined {
  std::string text;
  Status wait;
};

// A program that cannot be started gives an empty text and the start error in wait, so callers
// treat it like a failed run.
Combined runCombined(const Context& ctx, process::Command cmd) {
  auto p = process::Process::Start(ctx, std::move(cmd));
  if (!p) return {"", Fail(p.error())};
  process::Process& proc = **p;
  std::string text;
  proc.ReadOutputs([&](bool, std::string_view chunk) { text.append(chunk); });
  return {std::move(text), proc.Wait()};
}

// Removes the probe file whatever way the test ends.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    // The error_code form does not throw, which a destructor must not do, and a file gbak never
    // made is no error.
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

// Each hit becomes ***: with the password "abc", "x abc, abc" turns into "x ***, ***". An empty
// password returns at once, because find would match it at the same place forever.
std::string redactPassword(std::string_view text, std::string_view password) {
  if (password.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(password, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += "***";
    pos = hit + password.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The output must come in already redacted, since nothing is masked here. A null err leaves out
// the "erro:" line.
std::string buildTestLog(std::string_view gbakPath, std::string_view dsn, std::string_view version,
                         std::string_view output, const Error* err, std::chrono::nanoseconds limit) {
  std::string log = "=== Log do teste Firebird ===\n";
  log += fmt::format("gbak: {}\n", gbakPath);
  if (!version.empty()) log += fmt::format("versão: {}\n", version);
  log += fmt::format("DSN: {}\n", dsn);
  // The command is shown in a fixed, masked form; the real one never holds the password anyway.
  log += "comando: gbak -b -m -user *** -password *** <dsn> <temp.fbk>\n";
  log += fmt::format("timeout: {}\n", FormatDuration(limit));
  if (err) log += fmt::format("erro: {}\n", err->Text());
  log += "--- saída ---\n";
  log += TrimSpace(output);
  if (!output.empty() && output.back() != '\n') log += "\n";
  return log;
}

Error timeoutError(std::string log, std::chrono::nanoseconds limit) {
  return NewUserError(
      "Tempo esgotado", fmt::format("O gbak não respondeu em {}.", FormatDuration(limit)),
      "Verifique se o Firebird está rodando, se o caminho da base está correto e se a base não "
      "está bloqueada por outro processo.",
      std::move(log));
}

Status TestConnection(const Clock& clock, const config::FirebirdProfile& p, const std::string& password) {
  const std::chrono::nanoseconds limit = kTestTimeout;
  if (TrimSpace(p.database).empty()) {
    return Fail(NewUserError("Base não informada", "Preencha o caminho ou alias do arquivo .fdb.",
                             "Ex.: C:\\SYS\\BASE\\VESTRAL.FDB ou EMPRESA"));
  }
  if (password.empty()) {
    return Fail(NewUserError(
        "Senha não configurada", "Salve a senha da conexão antes de testar.",
        "Edite a conexão, digite a senha e salve — o campo vazio mantém a senha antiga só se ela já "
        "existir no keyring."));
  }
  auto gbak = ResolveGbak(p);
  if (!gbak) return Fail(gbak.error());

  // The version goes into the log only; whatever the probe does is not an error of the test.
  // The probe needs no password, so it gets none.
  std::string version = redactPassword(
      TrimSpace(runCombined(Context::Background(), GbakCommand(*gbak, {"-z"}, "")).text), password);
  // gbak -z also complains that it was given no files: only its version line says anything.
  for (const auto& line : Split(version, "\n")) {
    // When no line holds the word, the whole output stays as the version.
    if (line.find("version") != std::string::npos) {
      version = TrimSpace(line);
      break;
    }
  }

  auto now = clock.Now().time_since_epoch();
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error().Wrap("pasta de trabalho do teste"));
  // Set up before gbak runs, so each return below deletes the file. The time in nanoseconds keeps
  // the names of separate tests apart.
  RemoveOnExit probe{PathOf(*work) /
                     fmt::format("tarnwell-probe-{}.fbk",
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())};
  std::string dsn = DSN(p);

  // The limit starts here, so finding gbak and asking its version use up none of it.
  Context ctx = clock.WithTimeout(Context::Background(), limit);
  Combined run = runCombined(ctx, GbakCommand(*gbak, TestArgs(p, UTF8Of(probe.path)), password));
  std::string output = redactPassword(run.text, password);

  // The deadline is asked about before the exit status, so a run that passed the limit gets the
  // time-out message and not a diagnosis of output that was cut short.
  if (ctx.Done() && IsDeadline(ctx.Err().error())) {
    Error err = Error::Format("timeout após {}", FormatDuration(limit));
    return Fail(timeoutError(buildTestLog(*gbak, dsn, version, output, &err, limit), limit));
  }
  if (!run.wait) {
    UserError ue = FormatTestError(output, p.database);
    // FormatTestError put only gbak's output into Log; this replaces it with the full log, which
    // also has the path, version, DSN and limit.
    ue.Log = buildTestLog(*gbak, dsn, version, output, &run.wait.error(), limit);
    return Fail(ue.ToError());
  }
  return Ok();
}

}  // namespace tarnwell::firebird
