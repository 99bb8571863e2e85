/*
 * Checks a run in two stages without downloading the stored copy. The destination is first asked
 * for the object's size and tag, which are compared with the record; then the local staging file,
 * if there is one, is unpacked when needed and put through a test restore. The first failure ends
 * the check, so the restore is reached only when the destination agrees.
 */
#include "restore/recheck.h"

#include "backup/archive.h"
#include "backup/restore_test.h"
#include "base/strings.h"
#include "firebird/profile.h"
#include "platform/file.h"
#include "restore/fetch.h"
#include "storage/destination.h"

namespace tarnwell::restore {

Status Recheck(const Context& ctx, const config::File& cfg, const history::RunRecord& rec, std::shared_ptr<Clock> clock) {
  if (rec.remote_key.empty()) return Fail(Error("a execução não tem cópia guardada"));
  // Asked before the destination, so a copy deleted by retention is told as such and not as one
  // that vanished.
  if (auto kept = CopyKept(rec); !kept) return Fail(kept.error());
  auto job = cfg.BackupJobByID(rec.job_id);
  if (!job) return Fail(job.error());
  auto fb = cfg.FirebirdProfileByID((*job)->firebird_profile_id);
  if (!fb) return Fail(fb.error());
  auto cloud = cfg.CloudProfileByID((*job)->cloud_profile_id);
  if (!cloud) return Fail(cloud.error());
  auto dest = storage::NewFromProfile(ctx, *cloud, std::move(clock));
  if (!dest) return Fail(dest.error());

  auto head = (*dest)->Head(ctx, rec.remote_key);
  if (!head && storage::IsMissing(head.error())) return Fail(CopyGoneOr(head.error()));
  if (!head) return Fail(head.error().Wrap("consultar a cópia no destino"));
  if (rec.size > 0 && rec.size != head->size) {
    return Failf("a cópia no destino tem {} bytes, o backup gravou {}", head->size, rec.size);
  }
  // Tags are compared only when both sides have one.
  if (!rec.checksum.empty() && !head->checksum.empty() && rec.checksum != head->checksum) {
    return Failf("a cópia no destino mudou: etiqueta {}, o backup gravou {}", head->checksum, rec.checksum);
  }

  // With no staging file left, the destination's answer alone decides the result.
  if (rec.local_path.empty() || !platform::Info(rec.local_path)) return Ok();
  auto password = firebird::Password(**fb);
  if (!password) return Fail(password.error());

  std::string file = rec.local_path;
  // Stays empty when the staging file is restored as it is, so the removal at the end cannot
  // delete the run's own file.
  std::string temp;
  std::string ext = PathExt(rec.local_path);
  if (ext == ".gz") {
    temp = rec.local_path + ".verify.fbk";
    auto out = backup::DecompressGzipToTemp(rec.local_path);
    if (!out) return Fail(out.error());
    file = *out;
  } else if (ext == ".zip") {
    auto archivePassword = backup::ArchivePassword(*job);
    if (!archivePassword) return Fail(archivePassword.error());
    temp = rec.local_path + ".verify.fbk";
    auto out = backup::DecompressZipAESToTemp(rec.local_path, *archivePassword);
    if (!out) return Fail(out.error());
    file = *out;
  }
  auto r = backup::RestoreTest(**fb, *password, file, nullptr);
  // Removed before the result is returned, whether the test restore passed or not.
  if (!temp.empty()) (void)platform::RemoveFile(temp);
  return r.err;
}

}  // namespace tarnwell::restore
