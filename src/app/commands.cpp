/*
 * Backs the program's commands with free functions that keep no state of their own: those that
 * need the configuration load it from disk on each call, so an edit made between two calls is
 * seen. Results come back as text or small structs with Portuguese wording ready to show. Secrets
 * go through one process-wide backend, which UseSecretStore and ActAsDataFolderOwner replace;
 * secret reads and writes, and the source side of MigrateSecrets, act on the one installed last. A
 * failed Result generally means the operation could not be carried out, while a test that ran and
 * went badly is a normal value.
 */
#include "app/commands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backup/hint.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/rules.h"
#include "firebird/conntest.h"
#include "firebird/profile.h"
#include "firebird/usererror.h"
#include "history/sqlite_store.h"
#include "notify/notify.h"
#include "platform/account.h"
#include "platform/file.h"
#include "scheduler/cron.h"
#include "secrets/secrets.h"
#include "secrets/stores.h"
#include "storage/destination.h"

namespace tarnwell::app {

// An error with a recognised explanation supplies its own title, message and hint, and its raw
// text fills the log when it has none. An unrecognised error uses its text as both message and
// log.
TestResult FirebirdTestResult(const Status& st) {
  if (st) {
    return {true, "Conexão OK", "Firebird respondeu e a autenticação foi aceita.",
            "O teste usou backup só de metadados (rápido) — a base está acessível.", ""};
  }
  if (const auto* ue = firebird::FindUserError(st.error())) {
    return {false, ue->Title, ue->Message, ue->Hint, ue->Log.empty() ? ue->Raw : ue->Log};
  }
  return {false, "Falha no teste", st.error().Text(), "", st.error().Text()};
}

// local changes only the wording; the status is judged the same way for a folder and a bucket.
TestResult DestinationTestResult(const Status& st, bool local) {
  if (!st) {
    // The common causes in a sentence (a refused connection, a name not found…); the library's own words
    // stay in the technical log.
    const std::string& e = st.error().Text();
    // An empty hint means no common cause was recognised; the message then repeats the library's
    // text, the same as the log.
    std::string said = backup::Hint(st.error());
    return {false, "Falha no destino", said.empty() ? e : said,
            local ? "Confira se a pasta existe e se o app tem permissão de escrita."
                  : "Confira endpoint, bucket, região e as chaves de acesso.",
            e};
  }
  if (local) {
    return {true, "Pasta OK", "A pasta aceitou gravação e remoção de um arquivo de teste.",
            "Os backups serão salvos nesta pasta com a estrutura do template do job.", ""};
  }
  return {true, "Destino OK", "Upload de teste no bucket funcionou.", "", ""};
}

// Joins the store names for a sentence. lastJoin replaces the final comma and must bring its own
// spaces: names a, b, c with " ou " give "a, b ou c", and two names use lastJoin alone.
std::string SecretStoreChoices(bool withAuto, std::string_view lastJoin) {
  std::vector<std::string> names;
  for (const auto& n : secrets::StoreNames()) {
    if (withAuto || n != secrets::kStoreAuto) names.push_back(n);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? std::string(lastJoin) : std::string(", ");
    out += names[i];
  }
  return out;
}

// A flag wins over the configured store. If there is no flag and the configuration does not load,
// the name stays empty and OpenStore decides what that means. A store that fails to open is not
// reported here: a backend built from that error is installed in its place.
void UseSecretStore(const std::string& flag) {
  std::string name = flag;
  if (name.empty()) {
    if (auto f = config::Load()) name = (*f)->app.secret_store;
  }
  auto store = secrets::OpenStore(name, config::DefaultDir());
  secrets::UseBackend(store ? *store : secrets::NewUnavailableBackend(store.error()));
}

Result<std::string> EnsureConfig() {
  if (auto f = config::LoadOrCreate(); !f) return Fail(f.error());
  return config::ConfigPath();
}

// Checks the raw text of the file, so problems can be listed one by one instead of stopping at a
// failed load. An empty list means no problems were found; a failed Result means the check itself
// could not be done.
Result<std::vector<std::string>> CheckConfig() {
  std::string path = config::ConfigPath();
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error().Wrapf("read config {}", path));
  auto problems = config::CheckYAML(*text);
  if (!problems) return Fail(problems.error());
  std::vector<std::string> out;
  for (const auto& p : *problems) out.push_back(p.Text());
  return out;
}

std::string FieldRulesText() { return config::RulesJSON().dump(2); }

// Empty both when no timezone is set and when the configuration does not load; the caller cannot
// tell the two apart.
std::string ConfiguredTimezone() {
  auto f = config::Load();
  return f ? TrimSpace((*f)->app.timezone) : std::string();
}

// Returns the name of the account taken on, or an empty string when no change was called for. The
// order matters: secrets are read under the starting account, then the account changes, then the
// memory backend is filled. Reading after the change could miss what only the first account may
// open.
Result<std::string> ActAsDataFolderOwner() {
  const std::string dir = config::DefaultDir();
  auto owner = platform::OwnerToBecome(dir);
  if (!owner) return std::string();
  // What that account could not read itself (the systemd-creds store is root's), in memory only.
  std::vector<std::pair<std::string, std::string>> kept;
  // Best effort: without a configuration nothing is kept, and a secret that cannot be read is left
  // out, yet the change of account still goes ahead.
  if (auto cfg = config::Load()) {
    std::vector<std::string> refs = config::SecretRefs(**cfg);
    refs.emplace_back(secrets::kMailTokenRef);
    for (const auto& ref : refs) {
      if (auto v = secrets::Get(ref)) kept.emplace_back(ref, *v);
    }
  }
  if (auto st = platform::BecomeAccount(*owner, UTF8Of(PathOf(dir) / "cache")); !st) {
    return Fail(st.error().Wrapf("agir como {}, dono de {}", owner->name, dir));
  }
  // Installed only once the change has succeeded, so a failure above leaves the previous backend
  // in use. From here on, a secret that is set reaches memory alone, not the store on disk.
  secrets::UseBackend(std::make_shared<secrets::MemoryBackend>());
  for (const auto& [ref, value] : kept) (void)secrets::Set(ref, value);
  return owner->name;
}

Result<std::string> SetSecret(const std::string& ref, const std::string& value) {
  if (auto st = secrets::Set(ref, value); !st) return Fail(st.error());
  return secrets::CurrentBackend()->Where();
}

// Separates absent (false) from unreadable (an error), so a locked or broken store is not mistaken
// for a missing secret.
Result<bool> HasSecret(const std::string& ref) {
  auto v = secrets::Get(ref);
  if (v) return true;
  if (secrets::IsNotFound(v.error())) return false;
  return Fail(v.error());
}

Status DeleteSecret(const std::string& ref) { return secrets::Delete(ref); }

namespace {

// Copies one secret into target and reads it back; false (with the line said) when it did not arrive.
bool moveSecret(secrets::Backend& source, secrets::Backend& target, const std::string& ref, const std::string& name,
                const std::function<void(const std::string&)>& say, int& moved) {
  // The read, write, read-back and removal all use this one key, so the secret keeps its name in
  // the new store.
  const std::string t = std::string(secrets::kService) + ":" + ref;
  auto value = source.Read(t);
  if (!value) {
    // Absent counts as success but not as moved. This lets a repeated migration pass over secrets
    // that an earlier, partly failed one already took out of the source.
    if (secrets::IsNotFound(value.error())) {
      say(ref + ": não está no cofre atual; nada a mover");
      return true;
    }
    say(ref + ": FALHOU ao ler: " + value.error().Text());
    return false;
  }
  // The source is not touched until the target has returned the same value; a write that reports
  // success but reads back differently is a failure.
  auto st = target.Write(t, ref, *value);
  if (st) {
    auto back = target.Read(t);
    if (!back || *back != *value) st = Fail(back ? Error("o valor lido de volta é outro") : back.error());
  }
  if (!st) {
    say(ref + ": FALHOU ao gravar em " + name + ": " + st.error().Text());
    return false;
  }
  // The target copy is proven by now, so failing to remove the old one is only told to the user,
  // and the secret still counts as moved.
  if (auto del = source.Remove(t); !del && !secrets::IsNotFound(del.error())) {
    say(ref + ": copiado para " + name + ", mas continua no cofre atual: " + del.error().Text());
  } else {
    say(ref + ": movido para " + name);
  }
  moved++;
  return true;
}

}  // namespace

// Returns how many secrets were moved. The configuration names the new store only after no
// reference has failed: with five references, one absent and four copied, it is saved and the
// result is 4; had one failed, the configuration would stay as it was.
Result<int> MigrateSecrets(const std::string& store, const std::function<void(const std::string&)>& say) {
  std::string name = ToLowerASCII(TrimSpace(store));
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  auto target = secrets::OpenStore(name, config::DefaultDir());
  if (!target) return Fail(target.error());
  auto source = secrets::CurrentBackend();
  int failed = 0, moved = 0;
  // The report service's install token is the program's own, not the configuration's: it goes too.
  auto refs = config::SecretRefs(**cfg);
  refs.push_back(std::string(secrets::kMailTokenRef));
  for (const auto& ref : refs) {
    // A failure does not end the loop, so say gets a line for every reference and the error
    // carries the full count.
    if (!moveSecret(*source, **target, ref, name, say, moved)) failed++;
  }
  if (failed) {
    return Failf("{} segredo(s) não foram movidos; a configuração continua no cofre atual", failed);
  }
  (*cfg)->app.secret_store = name;
  if (auto st = config::Save(**cfg); !st) return Fail(st.error());
  return moved;
}

// Bad outcomes take two routes: a failure with a known explanation becomes a TestResult, while a
// missing profile or an unexplained failure is an error.
Result<TestResult> TestConnection(const std::string& id) {
  auto file = config::Load();
  if (!file) return Fail(file.error());
  auto profile = (*file)->FirebirdProfileByID(id);
  if (!profile) return Fail(profile.error());
  auto password = firebird::Password(**profile);
  // Without a readable password no connection is tried; that error goes through the same sorting
  // as a connection failure.
  Status st = password ? firebird::TestConnection(*SystemClock(), **profile, *password) : Status(Fail(password.error()));
  // A failure the system cannot explain is told by its text alone.
  if (!st && !firebird::FindUserError(st.error())) return Fail(st.error());
  return FirebirdTestResult(st);
}

// Unlike TestConnection, any failure to open or test the destination becomes a TestResult; only a
// configuration that does not load or an unknown id is an error.
Result<TestResult> TestDestination(const Context& ctx, const std::string& id) {
  auto file = config::Load();
  if (!file) return Fail(file.error());
  auto profile = (*file)->CloudProfileByID(id);
  if (!profile) return Fail(profile.error());
  auto dest = storage::NewFromProfile(ctx, *profile, SystemClock());
  Status st = dest ? (*dest)->Test(ctx) : Status(Fail(dest.error()));
  return DestinationTestResult(st, (*profile)->IsLocal());
}

namespace {

// The words the pages use for a run's status.
std::string statusLabel(history::RunStatus s) {
  // No default case, so a compiler with switch warnings on can point out a new status that lacks a
  // label.
  switch (s) {
    case history::RunStatus::Running: return "Executando";
    case history::RunStatus::Success: return "Sucesso";
    case history::RunStatus::FailedGbak: return "Falha gbak";
    case history::RunStatus::FailedVerify: return "Falha verificação";
    case history::RunStatus::FailedUpload: return "Falha upload";
    case history::RunStatus::Cancelled: return "Cancelado";
    case history::RunStatus::Partial: return "Parcial";
    case history::RunStatus::Failed: break;
  }
  return "Falha";
}

// The cells must stay in the order of the header row in HistoryLines.
std::vector<std::string> historyCells(const history::RunRecord& r, const cctz::time_zone& zone) {
  std::string took =
      history::IsZero(r.finished_at) || history::IsZero(r.started_at) ? "-" : FormatDuration(r.finished_at - r.started_at);
  // A negative level means none was recorded, so -1 shows "backup" while 0 shows "nível 0".
  std::string what = r.kind == "restore" ? "restauração" : r.level >= 0 ? fmt::format("nível {}", r.level) : "backup";
  std::string where = r.error.empty() ? r.remote_key : r.error;
  // A restore names what it restored and where to; a tested copy says how the test went.
  if (r.kind == "restore") {
    where = "de " + r.source_run + " em " + r.local_path + (r.error.empty() ? "" : ": " + r.error);
  }
  if (r.deep_check == "ok") where += "  [cópia testada]";
  if (r.deep_check == "failed") where += "  [cópia com defeito]";
  std::string started = history::IsZero(r.started_at) ? "-" : cctz::format("%Y-%m-%d %H:%M:%S", r.started_at, zone);
  return {started, r.id, r.job_id, what, statusLabel(r.status), r.size > 0 ? HumanSize(r.size) : "-", took,
          where};
}

}  // namespace

Result<std::vector<std::string>> HistoryLines(const Context& ctx, const std::string& jobID, int limit) {
  // Reading the history writes nothing: without a config.yaml, the defaults.
  auto file = config::Load();
  // Only a missing file falls back to the defaults; one that exists but does not load is an error.
  if (!file && !platform::IsNotFound(file.error())) return Fail(file.error());
  if (!file) file = config::DefaultFile();
  auto store = history::OpenSQLite(config::DefaultDir());
  if (!store) return Fail(store.error().Wrap("abrir o histórico"));
  auto runs = jobID.empty() ? (*store)->ListRecent(ctx, limit) : (*store)->ListRuns(ctx, jobID, limit);
  if (!runs) return Fail(runs.error().Wrap("ler o histórico"));
  if (runs->empty()) {
    // A job deleted since keeps its runs; one that is neither saved nor recorded is a mistake of the command.
    if (!jobID.empty() && !(*file)->BackupJobByID(jobID)) {
      // Tagged as not found so that callers can recognise the case by kind instead of by its text.
      return Fail(Error::Format("job \"{}\" não encontrado", jobID).With(kind::NotFound{}));
    }
    return std::vector<std::string>{jobID.empty() ? "nenhuma execução registrada"
                                                  : "nenhuma execução registrada do job \"" + jobID + "\""};
  }
  // A timezone that does not load falls back to the machine's zone instead of hiding the history.
  auto zone = LoadZone((*file)->app.timezone).value_or(LocalZone());
  std::vector<std::vector<std::string>> rows{
      {"início", "execução", "job", "tipo", "situação", "tamanho", "duração", "cópia ou erro"}};
  for (const auto& r : *runs) rows.push_back(historyCells(r, zone));
  return PadColumns(rows);
}

// Succeeds even when a channel failed to deliver; the caller has to look at each entry's ok.
Result<std::vector<ChannelResult>> TestNotifications(const Context& ctx, const Clock& clock) {
  auto file = config::Load();
  if (!file) return Fail(file.error());
  if (!notify::HasChannels((*file)->notifications)) {
    return Fail(Error("nenhum canal de aviso configurado (notifications em config.yaml)"));
  }
  std::vector<ChannelResult> out;
  for (auto& o : notify::SendTest(ctx, clock, **file)) out.push_back({o.channel, o.ok, o.detail});
  return out;
}

Result<std::vector<std::string>> NextRunTimes(const std::string& expr, const cctz::time_zone& zone, SysTime from,
                                              int64_t n) {
  auto s = scheduler::Parse(expr);
  if (!s) return Fail(s.error());
  // The zone named in the expression, if there is one, is used to print the times; otherwise the
  // caller's zone is.
  const cctz::time_zone shown = (*s)->Zone().value_or(zone);
  std::vector<std::string> times;
  for (int64_t i = 0; i < n; ++i) {
    auto next = (*s)->Next(from, zone);
    // An expression with no further occurrence ends the list early, so fewer than n times may come
    // back; n of zero or less gives none.
    if (!next) break;
    times.push_back(FormatRFC3339(*next, shown));
    // Each time found is the starting point of the next search.
    from = *next;
  }
  return times;
}

// Meant for comparison with an earlier stamp: a change in any of the three values shows. A file
// that cannot be inspected gives all zeros, so its disappearance or return shows as a change too.
ConfigStamp ConfigFileStamp() {
  auto st = platform::Info(config::ConfigPath());
  if (!st) return {0, 0, 0};
  return {st->id, st->size, st->modified_ns};
}

}  // namespace tarnwell::app
