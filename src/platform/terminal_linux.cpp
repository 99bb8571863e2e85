/*
 * Asks isatty about standard input; a pipe or file gives false.
 */
#include <unistd.h>

#include "platform/terminal.h"

namespace tarnwell::platform {

bool StdinIsTerminal() {
  return ::isatty(STDIN_FILENO) != 0;
}

}  // namespace tarnwell::platform
