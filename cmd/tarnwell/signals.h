// SIGINT and SIGTERM turned into the cancellation of a Context, for the foreground commands.
#pragma once

#include "base/context.h"

namespace tarnwell::cli {

// A context ended by the first SIGINT or SIGTERM (later ones are absorbed while the program winds down).
Context SignalContext();

}  // namespace tarnwell::cli
