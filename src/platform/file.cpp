// The parts of file.h that need no system call of their own.
#include "platform/file.h"

namespace tarnwell::platform {

bool IsNotFound(const Error& e) {
  return e.Find<NotFound>() != nullptr;
}
bool IsAlreadyExists(const Error& e) {
  return e.Find<AlreadyExists>() != nullptr;
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path, File::Mode::Read);
  if (!f) return Fail(f.error().Wrapf("open {}", path));
  auto all = ReadAll(*f);
  if (!all) return Fail(all.error().Wrapf("read {}", path));
  return all;
}

Result<std::string> ReadAll(File& f) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = f.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tarnwell::platform
