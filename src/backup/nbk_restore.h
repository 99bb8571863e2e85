// An incremental (nbackup) chain made back into a database file, and the proof that what came out is a
// sound database: its pages validated and every record of every user table read, counted per table.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backup/gbak_runner.h"
#include "backup/table_counts.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace tarnwell::backup {

// On a refusal of RestoreChain that names one of its files: that file's place in the list (0: level 0).
struct ChainFault {
  size_t link = 0;
};

// nbackup -R of files (level 0 first, then each level in order, every one unpacked) into target, a file
// on this machine that must not exist. Works on the files alone (no server, no login). target appears
// only whole, private (0600); a failed restore leaves nothing under its name. nbackup's lines go to onLine;
// its refusals (a link missing or out of order, a copy of another chain, a damaged file, a full disk) are
// told in Portuguese naming the file. profile picks the Firebird tools (those beside its gbak).
Status RestoreChain(const Context& ctx, const std::vector<std::string>& files, const std::string& target,
                    const LineFunc& onLine, const config::FirebirdProfile& profile = {});

// A restored database file checked through the embedded engine: gfix -v -full (any error it reports fails
// the check), then a gbak -b -v pass into the null device, which reads every record and blob and counts
// them per table the way a backup's own log does (so they compare with a backup's counts).
Result<TableMap> CheckRestored(const Context& ctx, const std::string& path, const LineFunc& onLine,
                               const config::FirebirdProfile& profile = {});

// The Firebird tool named like nbackup or gfix beside gbakPath (with .exe on Windows), else on PATH.
Result<std::string> ResolveFirebirdTool(const std::string& gbakPath, const std::string& name);

}  // namespace tarnwell::backup
