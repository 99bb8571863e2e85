/*
 * Rebuilds the argument list from the process's wide command line and switches console input and
 * output to UTF-8.
 */
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "platform/startup.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

std::vector<std::string> ProgramArguments(int, char**) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!wide) return out;
  // Starts at 1 because entry 0 is the program's name.
  for (int i = 1; i < n; ++i) out.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

}  // namespace tarnwell::platform
