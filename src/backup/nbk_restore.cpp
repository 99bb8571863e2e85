/*
 * Rebuilds a database from a chain of nbackup files and proves that the result can be read.
 * RestoreChain lets nbackup work in a private folder beside the target and moves the finished file
 * into place without replacing anything, so a failed restore leaves no partial database under the
 * target's name. CheckRestored is a separate step on a finished database: gfix validates it, then
 * gbak reads it through while the tables are counted. All tools start through firebirdTool, and
 * errors that can be pinned on one copy carry a ChainFault with its index in the caller's list.
 */
#include "backup/nbk_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>

#include "base/fspath.h"
#include "base/strings.h"
#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "platform/file.h"
#include "process/process.h"

namespace tarnwell::backup {

namespace fs = std::filesystem;

// Looks beside gbak before the PATH, so that the tools come from the same Firebird installation
// when possible.
Result<std::string> ResolveFirebirdTool(const std::string& gbakPath, const std::string& name) {
  fs::path dir = PathOf(gbakPath).parent_path();
  for (const std::string& n : {name, name + ".exe"}) {
    std::error_code ec;
    fs::path p = dir / PathOf(n);
    // A bare "gbak" has no folder; without the test for an empty dir the name would be looked up
    // in the current directory.
    if (!dir.empty() && fs::is_regular_file(p, ec)) return UTF8Of(p);
  }
  if (auto found = process::LookPath(name)) return *found;
  return Failf("{} não encontrado junto do gbak ({})", name, gbakPath);
}

namespace {

// The embedded engine's lock files go to a private folder, as in the restore test: /tmp/firebird is often
// not writable by an ordinary user.
Result<process::Command> toolCommand(const std::string& tool, std::vector<std::string> args) {
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error());
  auto lockDir = platform::MakePrivateDir(*work + "/firebird-lock");
  if (!lockDir) return Fail(lockDir.error());
  // No login on files opened directly; the empty password keeps one inherited from our environment out.
  auto cmd = firebird::GbakCommand(tool, std::move(args), "");
  cmd.env["FIREBIRD_LOCK"] = *lockDir;
  return cmd;
}

Result<process::Command> firebirdTool(const config::FirebirdProfile& profile, const std::string& name,
                                      std::vector<std::string> args) {
  auto gbak = firebird::ResolveGbak(profile);
  if (!gbak) return Fail(gbak.error());
  // gbak is already resolved; the other tools are searched for from its folder.
  auto tool = name == "gbak" ? Result<std::string>(*gbak) : ResolveFirebirdTool(*gbak, name);
  if (!tool) return Fail(tool.error());
  return toolCommand(*tool, std::move(args));
}

// For gfix and gbak, which are given a user name even though no login takes place on a file opened
// directly.
std::string userOf(const config::FirebirdProfile& p) {
  return TrimSpace(p.user).empty() ? "SYSDBA" : TrimSpace(p.user);
}

// The error with the place in files of the copy nbackup named, when it is one of them.
Error naming(Error e, const std::vector<std::string>& files, const std::string& named) {
  // The match is by exact text, which works when nbackup repeats the path as it got it on its
  // command line. Without a match the error goes back as it was, with no ChainFault.
  auto it = std::find(files.begin(), files.end(), named);
  if (it == files.end()) return e;
  return e.With(ChainFault{size_t(it - files.begin())});
}

// nbackup's refusal told the way a user reads it: which copy, and what is wrong with it.
Error chainError(const std::string& output, const std::vector<std::string>& files,
                 const std::string& folder) {
  // The patterns follow nbackup's English messages, and the first that matches decides; wording
  // none of them knows ends in the general message at the bottom.
  std::smatch m;
  // Stops at a line break but allows spaces and commas. Being lazy, it grows only until the rest
  // of the pattern fits, so in "file: /c/a,b.nbk, expected 1" it takes "/c/a,b.nbk".
  const std::string name = "([^\\r\\n]+?)";
  if (std::regex_search(
          output, m,
          std::regex("Invalid level (\\d+) of incremental backup file: " + name + ", expected (\\d+)"))) {
    // For "Invalid level 2 of incremental backup file: /c/x.nbk, expected 1" the groups are 2, the
    // path and 1: the message says that the level 1 link is missing or the copies are out of
    // order, and the fault points at x.nbk.
    return naming(
        Error::Format("a cópia {} é de nível {}, mas a cadeia pedia ali uma de nível {}: falta o elo "
                      "de nível {} ou as cópias estão fora de ordem",
                      Quote(m[2].str()), m[1].str(), m[3].str(), m[3].str()),
        files, m[2].str());
  }
  if (std::regex_search(output, m,
                        std::regex("Wrong order of backup files[^\\r\\n]*file: " + name + "\\s*$",
                                   std::regex::multiline))) {
    return naming(
        Error::Format("a cópia {} não continua a cadeia: ela se apoia em outra cópia (de outra cadeia, "
                      "ou fora de ordem)",
                      Quote(m[1].str())),
        files, m[1].str());
  }
  if (output.find("No space left on device") != std::string::npos) {
    // No ChainFault here: the disk is full, and no copy is to blame.
    return Error::Format("sem espaço em disco em {} para o banco restaurado", Quote(folder));
  }
  if (std::regex_search(
          output, m,
          std::regex("Unexpected end of [^\\r\\n]*backup file: " + name + "\\s*$", std::regex::multiline))) {
    return naming(Error::Format("a cópia {} está incompleta ou danificada", Quote(m[1].str())), files,
                  m[1].str());
  }
  if (output.find("guid clumplet from L0") != std::string::npos ||
      output.find("reading header of restored database") != std::string::npos) {
    // These messages are not searched for a file name, so the first link, the level 0, is blamed
    // directly. files.front() needs a list that is not empty, which linksPresent has ensured by
    // then.
    return Error::Format("a cópia {} não é um nível 0 do nbackup íntegro (danificada, ou de outro tipo)",
                         Quote(files.front()))
        .With(ChainFault{0});
  }
  if (std::regex_search(output, m,
                        std::regex("Error opening backup file: " + name + "\\s*$", std::regex::multiline))) {
    return naming(Error::Format("não foi possível abrir a cópia {}", Quote(m[1].str())), files, m[1].str());
  }
  // With no line break, find gives npos and substr takes the whole output.
  std::string first = output.substr(0, output.find('\n'));
  return Error::Format("o nbackup não restaurou a cadeia: {}",
                       TrimSpace(first).empty() ? "sem mensagem" : first);
}

// Every link there and not empty: told before nbackup runs, by its place in the chain.
Status linksPresent(const std::vector<std::string>& files) {
  if (files.empty()) return Fail(Error("nenhuma cópia para restaurar"));
  // The index counts from 0, so in a chain that starts with its level 0 it is also the level
  // expected there.
  for (size_t i = 0; i < files.size(); ++i) {
    auto st = platform::Info(files[i]);
    if (!st || !st->is_regular) {
      return Fail(Error::Format("a cópia {} (elo {} da cadeia) não foi encontrada", Quote(files[i]), i)
                      .With(ChainFault{i}));
    }
    if (st->size == 0) {
      return Fail(
          Error::Format("a cópia {} (elo {} da cadeia) está vazia", Quote(files[i]), i).With(ChainFault{i}));
    }
  }
  return Ok();
}

// A private folder beside target for nbackup to write in: the file it makes is not private, and a failed
// restore leaves a partial database behind.
Result<std::string> besideFolder(const std::string& target) {
  // Beside the target means on the same volume as a rule, so the finished database can be renamed
  // into place instead of copied.
  fs::path t = PathOf(target);
  // Firebird reads a name that starts with ".." as the folder above: one dot only.
  std::string name = UTF8Of(t.filename());
  // Leading dots become exactly one: "vendas.fdb" and "..vendas.fdb" both give ".vendas.fdb". For
  // a name made only of dots, find_first_not_of gives npos, and min keeps substr within range.
  name = "." + name.substr(std::min(name.find_first_not_of('.'), name.size()));
  std::random_device rd;
  // Only a name already taken leads to another try; the first free one is final, whether or not
  // the folder can then be made.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string dir = UTF8Of(t.parent_path() / PathOf(name + ".nbk-" + std::to_string(rd())));
    if (platform::Exists(dir)) continue;
    return platform::MakePrivateDir(dir);
  }
  return Fail(Error("too many attempts"));
}

void removeFolder(const std::string& dir) {
  // Errors are dropped without throwing, so a failed cleanup does not hide the result of the
  // restore.
  std::error_code ec;
  fs::remove_all(PathOf(dir), ec);
}

Status checkTarget(const std::string& target) {
  fs::path t = PathOf(target);
  std::error_code ec;
  // A relative path could mean another place to the tool than to us, and the working folder is
  // built from the target's parent.
  if (target.empty() || !t.is_absolute())
    return Failf("o banco a criar deve ser um caminho completo: {}", Quote(target));
  if (!fs::is_directory(t.parent_path(), ec))
    return Failf("a pasta {} não existe", Quote(UTF8Of(t.parent_path())));
  // Spares a long restore that could not be put in place. A file that appears later is caught by
  // RenameNoReplace.
  if (platform::Exists(target)) return Failf("o banco {} já existe", Quote(target));
  return Ok();
}

}  // namespace

Status RestoreChain(const Context& ctx, const std::vector<std::string>& files, const std::string& target,
                    const LineFunc& onLine, const config::FirebirdProfile& profile) {
  if (auto st = checkTarget(target); !st) return st;
  if (auto st = linksPresent(files); !st) return st;
  auto folder = besideFolder(target);
  if (!folder) return Fail(folder.error().Wrap("criar a pasta do banco restaurado"));
  const std::string db = UTF8Of(PathOf(*folder) / PathOf("restaurado.fdb"));
  std::vector<std::string> args{"-R", db};
  // The order of files becomes the order of the arguments, and nbackup applies them in that order,
  // level 0 first.
  args.insert(args.end(), files.begin(), files.end());
  auto cmd = firebirdTool(profile, "nbackup", std::move(args));
  if (!cmd) {
    removeFolder(*folder);
    return Fail(cmd.error());
  }
  auto r = runCmdStreaming(ctx, std::move(*cmd), "", onLine);
  // The branches below run in order and the first failure ends them, so each step may count on the
  // one before. Permissions are narrowed before the rename, so the database is never seen at
  // target with wider ones.
  Status st = Ok();
  // When the tool did not start or the run was cancelled, its output is missing or cut short and
  // says nothing about the copies, so chainError is not asked.
  if (!r.wait && (!r.started || ctx.Done())) {
    st = Fail(r.wait.error().Wrap("nbackup -R"));
  } else if (!r.wait) {
    st = Fail(chainError(r.output, files, UTF8Of(PathOf(target).parent_path()))
                  .Wrapf("restaurar a cadeia em {} (o nbackup terminou com o código {})", Quote(target),
                         r.exitCode));
  } else if (auto made = platform::Info(db); !made || !made->is_regular) {
    // A good exit code is not taken as proof; the file itself must be there.
    st = Failf("o nbackup terminou sem criar o banco {}", Quote(target));
  } else if (auto priv = platform::SetPerms(db, 0600); !priv) {
    st = Fail(priv.error().Wrapf("chmod {}", db));
  } else if (auto placed = platform::RenameNoReplace(db, target); !placed) {
    // The file at target was made by someone else after checkTarget, so it is left as it is.
    st = platform::IsAlreadyExists(placed.error())
             ? Failf("o banco {} apareceu durante a restauração; nada foi substituído", Quote(target))
             : Fail(placed.error().Wrapf("rename {}", target));
  }
  // Reached on success and failure alike: after the rename the database is out of the folder,
  // otherwise the partial one goes with it.
  removeFolder(*folder);
  return st;
}

namespace {

// The null device, where a reading pass's backup goes.
#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

Status validate(const Context& ctx, const std::string& path, const LineFunc& onLine,
                const config::FirebirdProfile& profile) {
  auto cmd = firebirdTool(profile, "gfix", {"-v", "-full", "-user", userOf(profile), path});
  if (!cmd) return Fail(cmd.error());
  // A sound database gives no output at all: every line gfix writes is a finding.
  std::vector<std::string> said;
  // Guards said in case lines arrive from more than one thread. onLine is called outside the lock,
  // so a slow callback does not hold it.
  std::mutex mu;
  auto r = runCmdStreaming(ctx, std::move(*cmd), "", [&](std::string_view line) {
    {
      std::lock_guard lock(mu);
      if (!TrimSpace(line).empty()) said.emplace_back(TrimSpace(line));
    }
    if (onLine) onLine(line);
  });
  if (!r.wait && (!r.started || ctx.Done())) return Fail(r.wait.error().Wrap("gfix -v -full"));
  // Either sign is enough: a bad exit code, or any line with text even when gfix ended well. If
  // said is empty here the run itself failed, so r.wait holds the error read below.
  if (!r.wait || !said.empty()) {
    std::string first = said.empty() ? r.wait.error().Text() : said.front();
    return Failf("o banco restaurado {} não passou na validação (gfix -v -full): {}", Quote(path), first);
  }
  return Ok();
}

// gbak's own error line ("gbak: ERROR:…"), else its last line.
std::string errorLine(const std::string& output) {
  // "gbak: ERROR:table X is damaged" gives "table X is damaged"; the first such line is taken, as
  // those after it tend to be consequences.
  std::smatch m;
  if (std::regex_search(output, m, std::regex("ERROR:([^\\r\\n]+)"))) return TrimSpace(m[1].str());
  auto nl = output.rfind('\n');
  return TrimSpace(nl == std::string::npos ? output : output.substr(nl + 1));
}

}  // namespace

Result<TableMap> CheckRestored(const Context& ctx, const std::string& path, const LineFunc& onLine,
                               const config::FirebirdProfile& profile) {
  if (auto st = platform::Info(path); !st || !st->is_regular) {
    return Failf("o banco restaurado {} não existe", Quote(path));
  }
  // Validation comes first, so the long read by gbak starts only on a database whose structure
  // gfix accepted.
  if (auto st = validate(ctx, path, onLine, profile); !st) return Fail(st.error());
  // -g: no garbage collection, so the reading pass changes nothing in the database it proves.
  auto cmd = firebirdTool(profile, "gbak", {"-b", "-v", "-g", "-user", userOf(profile), path, kNullDevice});
  if (!cmd) return Fail(cmd.error());
  // Fed by the progress lines that -v makes gbak write; without -v there would be nothing to
  // count.
  TableCounter counter;
  auto r = runCmdStreaming(ctx, std::move(*cmd), "", [&](std::string_view line) {
    counter.Line(line);
    if (onLine) onLine(line);
  });
  if (!r.wait && (!r.started || ctx.Done())) return Fail(r.wait.error().Wrap("gbak -b"));
  // The tables counted so far are thrown away: a partial map could pass for the whole database.
  if (!r.wait) {
    return Failf("a leitura do banco restaurado {} falhou (gbak -b, código {}): {}", Quote(path), r.exitCode,
                 errorLine(r.output));
  }
  return counter.Counts();
}

}  // namespace tarnwell::backup
