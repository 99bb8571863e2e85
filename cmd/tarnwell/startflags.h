// The program's own flags, defined once for its start and for its manual page.
#pragma once

#include <string>

#include "flags.h"

namespace tarnwell::cli {

struct StartOptions {
  bool minimized = false;
  bool autostart = false;
  bool headless = false;
  long long port = 0;
  std::string secretStore;
};

// Adds every flag to flags, each set into o.
void DefineStartFlags(FlagSet& flags, StartOptions& o);

}  // namespace tarnwell::cli
