/*
 * Turns a job id and a configuration snapshot into a filled RunPlan, and writes such a plan to the
 * run's log. PlanRun does its lookups first and reads the two passwords last, returning at the
 * first failure, so a caller gets either a complete plan or an error. LogPlan prints names, ids
 * and settings from the finished plan and leaves both passwords out.
 */
#include "backup/plan.h"

#include "config/rules.h"
#include "firebird/profile.h"

namespace tarnwell::backup {

Result<RunPlan> PlanRun(config::FilePtr cfg, const std::string& jobID) {
  if (!cfg) return Fail(Error("configuração ausente"));
  RunPlan p;
  p.config = cfg;
  auto job = cfg->BackupJobByID(jobID);
  if (!job) return Fail(job.error());
  p.job = **job;
  if (!p.job.enabled) return Failf("job {} is disabled", jobID);
  auto fb = cfg->FirebirdProfileByID(p.job.firebird_profile_id);
  if (!fb) return Fail(fb.error());
  p.connection = **fb;
  auto cloud = cfg->CloudProfileByID(p.job.cloud_profile_id);
  if (!cloud) return Fail(cloud.error());
  p.destination = **cloud;
  // Checked before the loop, so a bad copy_to list is reported in the rule's own words rather than
  // as a failed lookup.
  if (auto st = config::FirstProblem(config::CopyToProblems(*cfg, p.job)); !st) return Fail(st.error());
  for (const auto& id : p.job.copy_to) {
    auto more = cfg->CloudProfileByID(id);
    if (!more) return Fail(more.error().Wrap("também guardar em"));
    p.copies.push_back(**more);
  }
  auto password = firebird::Password(p.connection);
  if (!password) return Fail(password.error());
  p.db_password = std::move(*password);
  auto archivePassword = ArchivePassword(&p.job);
  if (!archivePassword) return Fail(archivePassword.error().Wrap("senha do arquivo compactado"));
  p.archive_password = std::move(*archivePassword);
  // A password outranks the compress flag: with one set the archive is a ZIP even if compress is
  // false. Without one, compress alone decides between gzip and a plain .fbk.
  p.kind = !p.archive_password.empty() ? ArchiveKind::ArchiveZipAES
           : p.job.compress            ? ArchiveKind::ArchiveGzip
                                       : ArchiveKind::ArchiveNone;
  return p;
}

void LogPlan(RunLog& log, const RunPlan& p) {
  log.Section("configuração");
  log.Line("job_name: %s", p.job.name);
  log.Line("firebird: %s (%s)", p.connection.name, p.connection.id);
  log.Line("destino: %s (%s / %s)", p.destination.name, p.destination.id, p.destination.provider);
  for (const auto& c : p.copies) log.Line("também em: %s (%s / %s)", c.name, c.id, c.provider);
  log.Line("post_verify: %v", p.job.post_verify);
  // Looks at the kind too, since a job with compress false and an archive password is still stored
  // as a ZIP.
  log.Line("compress: %v", p.job.compress || p.kind != ArchiveKind::ArchiveNone);
  log.Line(p.kind == ArchiveKind::ArchiveGzip     ? "formato: gzip (.fbk.gz)"
           : p.kind == ArchiveKind::ArchiveZipAES ? "formato: zip AES-256 com senha (.fbk.zip)"
                                                  : "formato: fbk sem compactação");
  log.Line("retention_count: %d", p.job.retention_count);
  log.Line("pre_actions: %d", p.job.pre_actions.size());
  log.Line("post_actions: %d", p.job.post_actions.size());
}

}  // namespace tarnwell::backup
