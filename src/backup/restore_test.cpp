#include "backup/restore_test.h"

#include <cerrno>
#include <filesystem>
#include <random>

#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "platform/file.h"

namespace tarnwell::backup {

namespace {

// A new, unused name "tarnwell-verify-<random>.fdb" in this user's private working folder (the restored
// database is a full copy of the customer's data); only the name is kept.
Result<std::string> reserveTempDB(const std::string& dir) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/tarnwell-verify-" + std::to_string(rd() % 4000000000u) + ".fdb";
    auto f = platform::File::Open(path, platform::File::Mode::CreateNew, 0600);
    if (f) {
      (void)f->Close();
      (void)platform::RemoveFile(path);
      return path;
    }
    if (!platform::IsAlreadyExists(f.error())) return Fail(f.error().Wrapf("open {}", path));
  }
  return Fail(Error("too many attempts"));
}

}  // namespace

Result<RestoreTarget> PrepareRestoreTest(const config::FirebirdProfile& profile) {
  auto gbak = firebird::ResolveGbak(profile);
  if (!gbak) return Fail(gbak.error());
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error().Wrap("criar temp verify"));
  auto dir = platform::MakePrivateDir(*work + "/verify");
  if (!dir) return Fail(dir.error().Wrap("criar temp verify"));
  // The restore runs in Firebird's embedded engine, whose lock files go to /tmp/firebird unless told
  // otherwise, a folder an ordinary user often cannot write. A private one serves this database alone.
  auto lockDir = platform::MakePrivateDir(*work + "/firebird-lock");
  if (!lockDir) return Fail(lockDir.error().Wrap("criar temp verify"));
  auto temp = reserveTempDB(*dir);
  if (!temp) return Fail(temp.error().Wrap("criar temp verify"));
  return RestoreTarget{*gbak, *temp, *lockDir};
}

process::Command RestoreTestCommand(const config::FirebirdProfile& profile, const std::string& password,
                                    const RestoreTarget& target, const std::string& from) {
  auto cmd = firebird::GbakCommand(target.gbak, firebird::RestoreArgs(profile, from, target.temp), password);
  cmd.env["FIREBIRD_LOCK"] = target.lockDir;
  return cmd;
}

RestoreTestResult FinishRestoreTest(const StreamResult& r, const std::string& temp) {
  if (!r.wait) {
    (void)platform::RemoveFile(temp);
    return {r.output, Fail(r.wait.error().Wrap("gbak verify failed"))};
  }
  if (auto made = platform::Info(temp); !made) {
    (void)platform::RemoveFile(temp);
    return {r.output, Fail(made.error().Wrapf("stat {}", temp).Wrap("verify não gerou base temporária"))};
  }
  (void)platform::RemoveFile(temp);
  return {r.output, Ok()};
}

RestoreTestResult RestoreTest(const config::FirebirdProfile& profile, const std::string& password,
                        const std::string& backupPath, const LineFunc& onLine) {
  auto st = platform::Info(backupPath);
  if (!st) return {"", Fail(st.error().Wrapf("stat {}", backupPath).Wrap("arquivo de backup"))};
  if (st->size == 0) return {"", Failf("arquivo de backup vazio: {}", backupPath)};
  auto target = PrepareRestoreTest(profile);
  if (!target) return {"", Fail(target.error())};
  auto r = runCmdStreaming(Context::Background(), RestoreTestCommand(profile, password, *target, backupPath), password,
                           onLine);
  return FinishRestoreTest(r, target->temp);
}

}  // namespace tarnwell::backup
