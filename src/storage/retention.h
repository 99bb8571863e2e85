// Retention: of one job's series at a destination, the newest copies stay and the older ones go. A policy
// over any destination; the destination itself only lists and deletes.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pathlayout/pathlayout.h"
#include "storage/destination.h"

namespace tarnwell::storage {

// Which of the listed objects go: of those in the series, all but the newest keep (by modification time,
// then by key), and never justSaved. Objects outside the series are never chosen. keep <= 0 keeps all.
std::vector<ObjectInfo> Expired(std::vector<ObjectInfo> listed, const pathlayout::Series& series, int keep,
                                const std::string& justSaved);

// Lists the series' folder at dest and deletes what Expired chooses, oldest first; the first failed deletion
// stops the pass. series and justSaved are keys as the job renders them (dest places them itself).
// Returns the keys deleted.
Result<std::vector<std::string>> ApplyRetention(const Context& ctx, Destination& dest,
                                                const pathlayout::Series& series, int keep,
                                                const std::string& justSaved);

}  // namespace tarnwell::storage
