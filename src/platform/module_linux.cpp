/*
 * Finds the program's folder through the /proc/self/exe link, empty when that cannot be read, and
 * looks up module symbols with dlopen and dlsym.
 */
#include <dlfcn.h>

#include <filesystem>

#include "platform/module.h"

namespace tarnwell::platform {

std::string ProgramDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

Result<void*> LoadModuleSymbol(const std::string& path, const std::string& symbol) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return Fail(Error(::dlerror()));
  return ::dlsym(h, symbol.c_str());
}

}  // namespace tarnwell::platform
