// A sentence in Portuguese for the common technical causes of a failure (no space, no permission, a server
// that refused the connection…), told from the kinds the error carries, never from its text.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwell::backup {

// Empty when no kind in the chain has a sentence; the error's own text then stands.
std::string Hint(const Error& e);

}  // namespace tarnwell::backup
