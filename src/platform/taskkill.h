// Force-ends every process of one executable name, answering like the Windows tool it stands in for:
// exit code 0 with a line per ended process, or 128 and "not found" when none was running.
#pragma once

#include <string>
#include <vector>

namespace tarnwell::platform {

struct KillOutcome {
  std::string output;
  int exitCode = 0;
};

// name is an executable's file name (no folder). Our own process is never ended.
KillOutcome KillByImageName(const std::string& name);

// The executable names of the processes running now, as KillByImageName matches them, each once, sorted.
std::vector<std::string> RunningImageNames();

}  // namespace tarnwell::platform
