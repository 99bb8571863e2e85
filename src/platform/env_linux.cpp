/*
 * Reads a variable with std::getenv, turning the null of a missing one into "".
 */
#include <cstdlib>

#include "platform/env.h"

namespace tarnwell::platform {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace tarnwell::platform
