// Parts of the program kept in modules of their own (the desktop window), loaded only when needed.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// The folder of the running program's executable; empty when the system does not tell.
std::string ProgramDir();

// Loads the module at path (it stays loaded for the life of the process) and finds symbol in it:
// nullptr when the module loads but has no such symbol; an error with the loader's text when it does not
// load.
Result<void*> LoadModuleSymbol(const std::string& path, const std::string& symbol);

}  // namespace tarnwell::platform
