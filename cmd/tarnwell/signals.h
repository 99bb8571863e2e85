// SIGINT and SIGTERM turned into the cancellation of a Context, for the foreground commands.
#pragma once

#include "base/context.h"

namespace tarnwell::cli {

// Blocks SIGINT/SIGTERM in every thread started afterwards and returns a context ended by the first of
// them. Call it before any thread is started.
Context SignalContext();

}  // namespace tarnwell::cli
