#include <sys/vfs.h>

#include <charconv>
#include <fstream>
#include <string>

#include "platform/memory.h"

namespace tarnwell::platform {

namespace {
constexpr long kTmpfsMagic = 0x01021994;
}  // namespace

std::optional<std::uint64_t> AvailableMemory() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("MemAvailable:")) continue;
    auto at = line.find_first_of("0123456789");
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t kb = 0;
    auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), kb);
    if (ec != std::errc()) return std::nullopt;
    return kb * 1024;
  }
  return std::nullopt;
}

std::optional<std::string> MemoryFolder() {
  struct statfs st {};
  if (::statfs("/dev/shm", &st) != 0 || long(st.f_type) != kTmpfsMagic) return std::nullopt;
  return std::string("/dev/shm");
}

}  // namespace tarnwell::platform
