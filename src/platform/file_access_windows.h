// How the Windows layer's sources wrap a system handle in a File (File's constructor from a handle is
// private to the layer). One definition for every source that needs it: pipes, files, locks.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace tarnwell::platform {

struct FileAccess {
  static File Adopt(void* handle) { return File(reinterpret_cast<std::intptr_t>(handle)); }
};

}  // namespace tarnwell::platform
