/*
 * Proves a .fbk restorable by having gbak restore it into a throwaway database, held in memory
 * when there is room and in the staging folder otherwise. PrepareRestoreTest picks the medium and
 * reserves a name, RestoreTestCommand builds the gbak call, RestoreTestLine watches its output,
 * and FinishRestoreTest judges the outcome and deletes the files. RestoreTest runs these steps in
 * that order on a finished file, while the streaming test calls them itself. A prepared target has
 * to end in FinishRestoreTest or RemoveRestoreTarget, or a copy of the data may stay behind.
 */
#include "backup/restore_test.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "base/fspath.h"
#include "base/strings.h"
#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/memory.h"

namespace tarnwell::backup {

namespace {

// Room left beside the database in memory: it may outgrow the estimate (a live database that grew since,
// indexes built afresh), and the run's other work (the gzip, the server's cache) needs memory meanwhile.
constexpr std::uint64_t kMemoryHeadroom = 256ull << 20;

// Half as much again plus the headroom: 1 GiB expected asks for 1.75 GiB. A negative size counts
// as zero, because the unsigned cast would otherwise make it enormous.
std::uint64_t memoryNeeded(std::int64_t expected) {
  auto e = std::uint64_t(std::max<std::int64_t>(expected, 0));
  return e + e / 2 + kMemoryHeadroom;
}

// Uniqueness is not promised; both callers try another name on a clash.
std::string randomName() {
  std::random_device rd;
  return std::to_string(rd() % 4000000000u);
}

// A new, unused name "tarnwell-verify-<random>.fdb" in dir (the restored database is a full copy of the
// customer's data); only the name is kept.
Result<std::string> reserveTempDB(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/tarnwell-verify-" + randomName() + ".fdb";
    // CreateNew refuses an existing file, so success shows that the name was free and the folder
    // writable. The file is deleted again because gbak creates the database at that path itself.
    auto f = platform::File::Open(path, platform::File::Mode::CreateNew, 0600);
    if (f) {
      (void)f->Close();
      (void)platform::RemoveFile(path);
      return path;
    }
    // A clash is worth another name; a missing permission or a full disk would fail the same way
    // each time, so it is returned at once.
    if (!platform::IsAlreadyExists(f.error())) return Fail(f.error().Wrapf("open {}", path));
  }
  return Fail(Error("too many attempts"));
}

// The user's number keeps one user's sweep off another's folders, and the closing dash keeps user
// 100 from matching the folders of user 1000.
std::string memoryPrefix() {
  return "tarnwell-verify-" + std::to_string(platform::EffectiveUser()) + "-";
}

// Every file of one of our folders, then the folder itself.
void removeOurFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(PathOf(dir), ec))
    (void)platform::RemoveFile(UTF8Of(e.path()));
  (void)platform::RemoveEmptyDir(dir);
}

// Folders in memory left by tests of ours whose process died (their lock is free): a copy of the data
// that would otherwise hold memory until the machine restarts.
void sweepMemory(const std::string& memory) {
  std::error_code ec;
  // Collected first and removed afterwards, so the folder is not changed while it is being
  // iterated.
  std::vector<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator(PathOf(memory), ec)) {
    if (UTF8Of(e.path().filename()).starts_with(memoryPrefix())) ours.push_back(UTF8Of(e.path()));
  }
  for (const auto& dir : ours) {
    // The name alone does not prove the folder is ours. Requiring a real directory of this user,
    // with links not followed, keeps the sweep from emptying a place that a link points to.
    auto info = platform::InfoNoFollow(dir);
    if (!info || !info->is_dir || info->is_link || info->owner != platform::EffectiveUser()) continue;
    // Removed while held, so no other sweep takes it meanwhile.
    if (auto lock = platform::TryLockFile(dir + "/lock", "teste de restauração")) removeOurFolder(dir);
  }
}

// The test's own folder in memory (0700), held by its lock from the start.
Result<std::pair<std::string, std::shared_ptr<platform::FileLock>>> makeMemoryFolder(
    const std::string& memory) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string dir = memory + "/" + memoryPrefix() + randomName();
    if (platform::Exists(dir)) continue;
    auto made = platform::MakePrivateDir(dir);
    if (!made) return Fail(made.error());
    auto lock = platform::TryLockFile(dir + "/lock", "teste de restauração");
    if (!lock) continue;  // taken by a sweep meanwhile
    // The lock travels with the folder's name into the RestoreTarget; while it is held, another
    // process's sweep finds it taken and leaves the folder alone.
    return std::make_pair(dir, std::shared_ptr<platform::FileLock>(std::move(*lock)));
  }
  return Fail(Error("too many attempts"));
}

}  // namespace

// Any unknown fact decides for staging, and the reason goes into the text shown to the user.
MediumChoice ChooseRestoreMedium(const MediumFacts& f) {
  auto staging = [](const std::string& why) {
    return MediumChoice{false, "banco temporário: pasta de staging (" + why + ")"};
  };
  if (!f.memoryDir) return staging("sem pasta em memória neste sistema");
  if (!f.expected) return staging("tamanho do banco restaurado desconhecido");
  if (!f.memoryFree || !f.memoryAvailable) return staging("memória livre desconhecida");
  std::string expected = "~" + HumanSize(*f.expected);
  // Free space in the folder and available memory both limit the database, so the smaller counts.
  // With 8 GiB free, 3 GiB available and 2 GiB expected, 3.25 GiB are needed and staging is
  // chosen.
  std::uint64_t room = std::min(*f.memoryFree, *f.memoryAvailable);
  if (room < memoryNeeded(*f.expected)) {
    return staging(fmt::format("memória livre insuficiente: {} disponíveis e {} livres em {} para {}",
                               HumanSize(std::int64_t(*f.memoryAvailable)),
                               HumanSize(std::int64_t(*f.memoryFree)), *f.memoryDir, expected));
  }
  return {true, fmt::format("banco temporário: memória (tmpfs {}, {} livres para {})", *f.memoryDir,
                            HumanSize(std::int64_t(room)), expected)};
}

std::optional<std::int64_t> ExpectedRestoreSize(const config::FirebirdProfile& profile,
                                                std::optional<std::int64_t> fbkSize) {
  if (auto here = platform::IsThisMachine(profile.host); here && *here) {
    // A value that is not the path of a readable, non-empty file, such as a database alias, falls
    // through to the estimate below.
    if (auto live = platform::Info(TrimSpace(profile.database)); live && live->is_regular && live->size > 0) {
      return live->size;
    }
  }
  // A rough guess of twice the backup: a 3 GiB .fbk gives 6 GiB. With no size either, the result
  // is empty and ChooseRestoreMedium picks staging.
  if (fbkSize && *fbkSize > 0) return *fbkSize * 2;
  return std::nullopt;
}

Result<RestoreTarget> PrepareRestoreTest(const config::FirebirdProfile& profile,
                                         std::optional<std::int64_t> expected, bool allowMemory) {
  auto gbak = firebird::ResolveGbak(profile);
  if (!gbak) return Fail(gbak.error());
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error().Wrap("criar temp verify"));
  // The restore runs in Firebird's embedded engine, whose lock files go to /tmp/firebird unless told
  // otherwise, a folder an ordinary user often cannot write. A private one serves this database alone.
  auto lockDir = platform::MakePrivateDir(*work + "/firebird-lock");
  if (!lockDir) return Fail(lockDir.error().Wrap("criar temp verify"));
  RestoreTarget t{*gbak, "", *lockDir, {}, "", nullptr};

  MediumFacts facts;
  facts.memoryDir = platform::MemoryFolder();
  if (facts.memoryDir) {
    // Swept before measuring, so memory freed from dead tests counts as free.
    sweepMemory(*facts.memoryDir);
    facts.memoryFree = platform::FreeSpace(*facts.memoryDir);
    facts.memoryAvailable = platform::AvailableMemory();
  }
  facts.expected = expected;
  t.medium = allowMemory
                 ? ChooseRestoreMedium(facts)
                 : MediumChoice{false, "banco temporário: pasta de staging (o restore em memória falhou)"};
  if (t.medium.memory) {
    if (auto own = makeMemoryFolder(*facts.memoryDir)) {
      std::tie(t.memoryDir, t.memoryLock) = std::move(*own);
    } else {
      // Failing to make the folder does not fail the test; the medium is rewritten so that the
      // reported place matches the one used.
      t.medium = {false, fmt::format("banco temporário: pasta de staging (pasta em memória indisponível: {})",
                                     own.error())};
    }
  }
  std::string dir = t.memoryDir;
  if (dir.empty()) {
    auto verify = platform::MakePrivateDir(*work + "/verify");
    if (!verify) return Fail(verify.error().Wrap("criar temp verify"));
    dir = *verify;
  }
  auto temp = reserveTempDB(dir);
  if (!temp) {
    // The caller gets no target on this path, so a memory folder already made has to be removed
    // here.
    RemoveRestoreTarget(t);
    return Fail(temp.error().Wrap("criar temp verify"));
  }
  t.temp = *temp;
  return t;
}

process::Command RestoreTestCommand(const config::FirebirdProfile& profile, const std::string& password,
                                    const RestoreTarget& target, const std::string& from) {
  auto cmd = firebird::GbakCommand(target.gbak, firebird::RestoreArgs(profile, from, target.temp), password);
  cmd.env["FIREBIRD_LOCK"] = target.lockDir;
  return cmd;
}

void RestoreTestLine(const RestoreTarget& target, std::string_view line) {
  // The phrase and our path must be on the same line. gbak makes the file with its own
  // permissions, so they are narrowed as soon as it reports the creation.
  if (line.find("created database") != std::string_view::npos &&
      line.find(target.temp) != std::string_view::npos) {
    (void)platform::SetPerms(target.temp, 0600);
  }
}

void RemoveRestoreTarget(const RestoreTarget& target) {
  if (!target.temp.empty()) (void)platform::RemoveFile(target.temp);
  // An empty memoryDir means staging, where the database file goes and the verify folder stays for
  // later tests.
  if (!target.memoryDir.empty()) removeOurFolder(target.memoryDir);
}

RestoreTestResult FinishRestoreTest(const StreamResult& r, const RestoreTarget& target) {
  RestoreTestResult out{r.output, Ok(), target.medium.why, target.medium.memory};
  // A clean exit is not enough: the database file must also exist. That check has to come before
  // the removal below.
  if (!r.wait) {
    out.err = Fail(r.wait.error().Wrap("gbak verify failed"));
  } else if (auto made = platform::Info(target.temp); !made) {
    out.err = Fail(made.error().Wrapf("stat {}", target.temp).Wrap("verify não gerou base temporária"));
  }
  RemoveRestoreTarget(target);
  return out;
}

RestoreTestResult RestoreTest(const config::FirebirdProfile& profile, const std::string& password,
                              const std::string& backupPath, const LineFunc& onLine, bool allowMemory) {
  auto st = platform::Info(backupPath);
  if (!st) return {"", Fail(st.error().Wrapf("stat {}", backupPath).Wrap("arquivo de backup")), "", false};
  // An empty backup is refused before any target is prepared, so there is nothing to clean up.
  if (st->size == 0) return {"", Failf("arquivo de backup vazio: {}", backupPath), "", false};
  auto target = PrepareRestoreTest(profile, ExpectedRestoreSize(profile, st->size), allowMemory);
  if (!target) return {"", Fail(target.error()), "", false};
  // Runs under a background context, so cancelling the backup run does not stop this restore.
  auto r = runCmdStreaming(Context::Background(), RestoreTestCommand(profile, password, *target, backupPath),
                           password, [&](std::string_view l) {
                             RestoreTestLine(*target, l);
                             if (onLine) onLine(l);
                           });
  return FinishRestoreTest(r, *target);
}

}  // namespace tarnwell::backup
