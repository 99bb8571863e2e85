/*
 * Shows which of a job's stored copies retention would keep as things stand. PreviewRetention
 * renders the job's key series through JobSeries, derives the policy from the job, and has the
 * storage layer judge the destination's copies in the zone RetentionZone picks. The archive form
 * comes in as kind and decides the extension of the keys.
 */
#include "backup/retention_preview.h"

#include "backup/incremental.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace tarnwell::backup {

Result<pathlayout::Series> JobSeries(const config::File& cfg, const config::BackupJob& job,
                                     const config::CloudProfile& dest, ArchiveKind kind) {
  std::string database;
  // An unknown profile id is no error here: database stays empty and the template is rendered with
  // that.
  if (auto fb = cfg.FirebirdProfileByID(job.firebird_profile_id)) database = (*fb)->database;
  const std::string host = TrimSpace(cfg.app.host_name);
  auto series = pathlayout::RenderSeries(job.path_template,
                                         {.prefix = dest.prefix,
                                          .customer = job.customer,
                                          .database = database,
                                          .job_name = job.name,
                                          .hostname = host.empty() ? "" : pathlayout::Sanitize(host)});
  if (!series) return Fail(series.error());
  const bool levels = job.Incremental();
  return series->Map([kind, levels](const std::string& k) {
    return levels ? IncrementalKey(k, pathlayout::kLevelMark, kind) : ApplyArchiveExt(k, kind);
  });
}

ArchiveKind KindOf(const config::BackupJob& job, bool zip) {
  // A password outranks compress: a job with both set gives ArchiveZipAES, not ArchiveGzip.
  if (zip || !job.archive_password_ref.empty()) return ArchiveKind::ArchiveZipAES;
  return job.compress ? ArchiveKind::ArchiveGzip : ArchiveKind::ArchiveNone;
}

cctz::time_zone RetentionZone(const config::File& cfg) {
  // A name that LoadZone cannot load falls back to the local zone without an error; the view's
  // zone field tells which one was used.
  return LoadZone(cfg.app.timezone).value_or(LocalZone());
}

Result<RetentionView> PreviewRetention(const Context& ctx, const config::File& cfg,
                                       const config::BackupJob& job, const config::CloudProfile& where,
                                       storage::Destination& dest, ArchiveKind kind) {
  auto series = JobSeries(cfg, job, where, kind);
  if (!series) return Fail(series.error());
  const auto policy = storage::PolicyOf(job);
  const auto zone = RetentionZone(cfg);
  RetentionView v{.timed = series->Timed(),
                  .folder = dest.StoredKey(series->Folder()),
                  .zone = zone.name(),
                  .rules = storage::DescribePolicy(policy)};
  // Without a time there is no row of copies to judge, so copies stays empty; folder, zone and
  // rules are already filled in.
  if (!v.timed) return v;
  auto judged = storage::JudgeAt(ctx, dest, *series, policy, zone, "", job.Incremental());
  if (!judged) return Fail(judged.error());
  v.copies = std::move(*judged);
  return v;
}

}  // namespace tarnwell::backup
