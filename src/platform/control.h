// A local control channel of one data folder: a stream socket in a folder of this account's own, which
// only this account and root may use (the peer's credentials are checked, not only the folder's mode).
// Messages are lines, both ways.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// Dialling found no one listening (no socket, or a stale one).
struct NoListener {};

class ControlConn {
 public:
  virtual ~ControlConn() = default;
  // The next line, without its end; fails when the peer closed or the channel was shut.
  virtual Result<std::string> ReadLine() = 0;
  // Safe to call from another thread than the one reading.
  virtual Status WriteLine(std::string_view line) = 0;
  // Ends a ReadLine under way on another thread (the peer sees the channel closed).
  virtual void Shut() = 0;
};

using ControlHandler = std::function<void(ControlConn&)>;

class ControlServer {
 public:
  virtual ~ControlServer() = default;  // stops listening, shuts every channel and waits for the handlers
};

// Listens at path (a stale socket there is replaced: the caller holds what makes it the one listener);
// each accepted channel runs handler on a thread of its own.
Result<std::unique_ptr<ControlServer>> ListenControl(const std::string& path, ControlHandler handler);
Result<std::unique_ptr<ControlConn>> DialControl(const std::string& path);

}  // namespace tarnwell::platform
