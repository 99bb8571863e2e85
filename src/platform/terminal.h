// Whether a person is at the other end of the standard streams (to prompt them, or not).
#pragma once

namespace tarnwell::platform {

bool StdinIsTerminal();

}  // namespace tarnwell::platform
