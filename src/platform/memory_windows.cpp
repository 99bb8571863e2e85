#include <windows.h>

#include "platform/memory.h"

namespace tarnwell::platform {

std::optional<std::uint64_t> AvailableMemory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return std::nullopt;
  return std::uint64_t(ms.ullAvailPhys);
}

// Windows has no file system held in memory that an ordinary program can count on.
std::optional<std::string> MemoryFolder() {
  return std::nullopt;
}

}  // namespace tarnwell::platform
