#include "update/update.h"

namespace tarnwell::update {

// The Linux package is updated by the system's package manager; the installer and its hand-over
// script are Windows programs, so nothing is downloaded or written here.
Status InstallSupported() {
  return Failf("{}", kWindowsOnly);
}

}  // namespace tarnwell::update
