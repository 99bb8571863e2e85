#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// The known-folder ids defined here rather than taken from a library.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/user.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

// The profile folder the system gives this user (C:\Users\name), not %USERPROFILE%.
std::string UserHomeDir() {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path) out = Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace tarnwell::platform
