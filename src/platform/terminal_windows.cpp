#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/terminal.h"

namespace tarnwell::platform {

// Only a console has a console mode: a pipe, a file or no standard input at all has none.
bool StdinIsTerminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

}  // namespace tarnwell::platform
