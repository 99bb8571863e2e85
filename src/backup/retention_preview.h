// What retention would do to a job's copies at its destination as they stand, for a job not yet saved:
// the same series and rules a run prunes by, nothing deleted.
#pragma once

#include <cctz/time_zone.h>

#include <vector>

#include "backup/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pathlayout/pathlayout.h"
#include "storage/destination.h"
#include "storage/retention.h"

namespace tarnwell::backup {

// The keys a run of job renders at dest whatever its time, with the extension of kind: its template filled
// with the job's customer and name, its connection's database, the machine's name and dest's prefix.
Result<pathlayout::Series> JobSeries(const config::File& cfg, const config::BackupJob& job,
                                     const config::CloudProfile& dest, ArchiveKind kind);

// The form a run of job stores its copy in: ZIP with a password (a saved reference, or zip), gzip when it
// compresses, else the plain .fbk.
ArchiveKind KindOf(const config::BackupJob& job, bool zip = false);

// The zone whose days, weeks, months and years retention counts: app.timezone, else this computer's.
cctz::time_zone RetentionZone(const config::File& cfg);

struct RetentionView {
  bool timed = true;   // false: the template has no time, each run replaces the one copy there is
  std::string folder;  // where the series lies at the destination ("" for its top)
  std::string zone;    // the zone's name
  std::string rules;   // DescribePolicy
  std::vector<storage::Judged> copies;  // newest first
};

// Every copy of job's series at dest as it stands, newest first, and the rules that keep it.
Result<RetentionView> PreviewRetention(const Context& ctx, const config::File& cfg,
                                       const config::BackupJob& job, const config::CloudProfile& where,
                                       storage::Destination& dest, ArchiveKind kind);

}  // namespace tarnwell::backup
