/*
 * Builds the key of a probe object from 12 random bytes, written as 24 hex digits, so two probes
 * practically never collide.
 */
#include <fmt/format.h>

#include "platform/crypto.h"
#include "storage/destination.h"

namespace tarnwell::storage {

Result<std::string> ProbeName() {
  unsigned char b[12];
  if (auto st = platform::RandomBytes(b); !st) return Fail(st.error().Wrap("nome do arquivo de teste"));
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return ".probe/" + hex + ".txt";
}

}  // namespace tarnwell::storage
