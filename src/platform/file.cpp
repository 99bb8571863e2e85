// The parts of file.h that need no system call of their own.
#include "platform/file.h"

#include <filesystem>

#include "base/fspath.h"

namespace tarnwell::platform {

Status MakeMissingDirs(const std::string& dir, unsigned perms) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path cur;
  for (const auto& part : PathOf(dir).lexically_normal()) {
    if (part.empty()) continue;
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    auto made = MakeDir(UTF8Of(cur), perms);
    if (!made && !IsAlreadyExists(made.error())) return Fail(made.error().Wrapf("mkdir {}", UTF8Of(cur)));
  }
  return Ok();
}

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
