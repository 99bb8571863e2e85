// Helpers shared by the files of this package and reached by its tests; not for other packages.
#pragma once

#include "backup/engine.h"
#include "backup/runlog.h"

namespace tarnwell::backup {

std::string StagingFbkPath(const std::string& finalPath, ArchiveKind kind);

Result<std::string> defaultStaging();

// Removes the run's staging files, and their folder when nothing else is left in it.
Status cleanupStaging(const std::string& finalPath, const std::string& fbkPath);

bool isImportantLogLine(std::string_view line);

bool isGbakProgress(std::string_view line);

}  // namespace tarnwell::backup
