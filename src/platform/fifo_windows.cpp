// The copy through a named pipe the database server writes into goes with the shared folder (see
// account_windows.cpp): not built for Windows yet. Start refuses in plain words; the route chooser never
// gets here on Windows, since no server account is found.
#include "platform/fifo.h"

namespace tarnwell::platform {

Result<std::unique_ptr<FifoReader>> FifoReader::Start(const std::string&, const std::string&, std::uint32_t) {
  return Fail(Error("a cópia pelo pipe do servidor ainda não está disponível no Windows"));
}

FifoReader::~FifoReader() = default;

Result<int64_t> FifoReader::Finish() {
  return Fail(Error("a cópia pelo pipe do servidor ainda não está disponível no Windows"));
}

void FifoReader::Abort() {}

}  // namespace tarnwell::platform
