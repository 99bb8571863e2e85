// A kernel handle closed when its owner goes, for the Windows side of the layer.
#pragma once

#include <windows.h>

#include <utility>

namespace tarnwell::platform {

// INVALID_HANDLE_VALUE (what some calls answer on failure) is kept as no handle at all.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h) CloseHandle(h);
  }
  void reset(HANDLE v) {
    if (h) CloseHandle(h);
    h = v == INVALID_HANDLE_VALUE ? nullptr : v;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

}  // namespace tarnwell::platform
