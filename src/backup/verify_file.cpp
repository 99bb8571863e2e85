#include "backup/verify_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return path;
    }
    if (errno != EEXIST) return Fail(ErrnoError(errno).Wrapf("open {}", path));
  }
  return Fail(Error("too many attempts"));
}

}  // namespace

VerifyResult VerifyFile(const config::FirebirdProfile& profile, const std::string& password,
                        const std::string& backupPath, const LineFunc& onLine) {
  struct stat st {};
  if (::stat(backupPath.c_str(), &st) != 0) {
    return {"", Fail(ErrnoError(errno).Wrapf("stat {}", backupPath).Wrap("arquivo de backup"))};
  }
  if (st.st_size == 0) return {"", Failf("arquivo de backup vazio: {}", backupPath)};
  auto gbak = firebird::ResolveGbak(profile);
  if (!gbak) return {"", Fail(gbak.error())};
  auto work = platform::WorkDir();
  if (!work) return {"", Fail(work.error().Wrap("criar temp verify"))};
  auto dir = platform::MakePrivateDir(*work + "/verify");
  if (!dir) return {"", Fail(dir.error().Wrap("criar temp verify"))};
  // The restore runs in Firebird's embedded engine, whose lock files go to /tmp/firebird unless told
  // otherwise, a folder an ordinary user often cannot write. A private one serves this database alone.
  auto lockDir = platform::MakePrivateDir(*work + "/firebird-lock");
  if (!lockDir) return {"", Fail(lockDir.error().Wrap("criar temp verify"))};
  auto temp = reserveTempDB(*dir);
  if (!temp) return {"", Fail(temp.error().Wrap("criar temp verify"))};

  auto cmd = firebird::GbakCommand(*gbak, firebird::RestoreArgs(profile, backupPath, *temp), password);
  cmd.env["FIREBIRD_LOCK"] = *lockDir;
  auto r = runCmdStreaming(Context::Background(), std::move(cmd), password, onLine);
  if (!r.wait) {
    ::unlink(temp->c_str());
    return {r.output, Fail(r.wait.error().Wrap("gbak verify failed"))};
  }
  if (::stat(temp->c_str(), &st) != 0) {
    Error e = ErrnoError(errno).Wrapf("stat {}", *temp);
    ::unlink(temp->c_str());
    return {r.output, Fail(e.Wrap("verify não gerou base temporária"))};
  }
  ::unlink(temp->c_str());
  return {r.output, Ok()};
}

}  // namespace tarnwell::backup
