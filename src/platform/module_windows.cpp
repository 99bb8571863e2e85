#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>

#include "platform/autostart.h"
#include "platform/module.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

// The executable's path comes from the same place as the Run key's (GetModuleFileNameW, see exePath).
std::string ProgramDir() {
  auto exe = exePath();
  if (!exe) return "";
  return Narrow(std::filesystem::path(Widen(*exe)).parent_path().wstring());
}

Result<void*> LoadModuleSymbol(const std::string& path, const std::string& symbol) {
  HMODULE m = LoadLibraryW(Widen(path).c_str());
  if (!m) return Fail(LastError().Wrapf("LoadLibrary {}", path));
  return reinterpret_cast<void*>(GetProcAddress(m, symbol.c_str()));
}

}  // namespace tarnwell::platform
