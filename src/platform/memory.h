// Memory this machine can still give, and the folder whose files are held in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell::platform {

// What a new task can take without pushing others out to disk (Linux: MemAvailable); none when the
// system does not tell.
std::optional<std::uint64_t> AvailableMemory();

// A folder anyone may make files in whose files live in memory (Linux: /dev/shm when it is a tmpfs);
// none on a system without one (Windows).
std::optional<std::string> MemoryFolder();

}  // namespace tarnwell::platform
