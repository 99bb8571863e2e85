#include "update/update.h"

namespace tarnwell::update {

Status InstallSupported() {
  return Ok();
}

}  // namespace tarnwell::update
