#include "platform/control.h"

namespace tarnwell::platform {

// The channel serves a Linux server's agent; on Windows nothing listens and every command runs in place.
Result<std::unique_ptr<ControlServer>> ListenControl(const std::string&, ControlHandler) {
  return std::make_unique<ControlServer>();
}

Result<std::unique_ptr<ControlConn>> DialControl(const std::string&) {
  return Fail(Error("canal de controle indisponível no Windows").With(NoListener{}));
}

}  // namespace tarnwell::platform
