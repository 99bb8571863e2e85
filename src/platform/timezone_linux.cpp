/*
 * Changes nothing on Linux, so callers need no platform check.
 */
#include "platform/timezone.h"

namespace tarnwell::platform {

void UseProgramTimeZones() {}

}  // namespace tarnwell::platform
