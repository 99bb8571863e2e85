/*
 * Makes unique key names for probe objects and sorts errors into "missing" or not, whichever layer
 * raised them.
 */
#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/file.h"
#include "storage/destination.h"
#include "storage/s3client.h"

namespace tarnwell::storage {

Result<std::string> ProbeName() {
  unsigned char b[12];
  if (auto st = platform::RandomBytes(b); !st) return Fail(st.error().Wrap("nome do arquivo de teste"));
  std::string hex;
  // Two digits a byte, zero-padded: 12 bytes always give 24.
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return ".probe/" + hex + ".txt";
}

bool IsMissing(const Error& e) {
  if (e.Find<kind::NotFound>() || platform::IsNotFound(e)) return true;
  const S3Error* se = e.Find<S3Error>();
  return se && se->status == 404;
}

}  // namespace tarnwell::storage
