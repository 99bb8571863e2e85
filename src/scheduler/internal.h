// Helpers shared by the files of this package and reached by its tests; not for other packages.
#pragma once

#include "scheduler/agent.h"

namespace tarnwell::scheduler {

// "%d:%d" at the start of the text → hours × 60 + minutes; ranges are not checked.
Result<int> parseHM(std::string_view text);

}  // namespace tarnwell::scheduler
