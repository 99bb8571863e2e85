// Writing files so that a crash or a full disk never leaves a half-written file in place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell {

// Writes data to a temporary file beside path (with mode), flushes it to the disk, renames it over path
// and flushes the folder. On failure the temporary file is removed and path is unchanged.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);
Result<std::string> ReadFile(const std::string& path);

// Writes every byte, through short writes and interrupted calls; the error is the system's (wrap it).
Status WriteAll(int fd, std::string_view data);

}  // namespace tarnwell
