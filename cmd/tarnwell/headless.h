// The program without a window: the service and the page bridge on a loopback port, until SIGINT/SIGTERM.
#pragma once

namespace tarnwell::cli {

struct HeadlessOptions {
  int port = 0;  // 0: any free port
};

int RunHeadless(const HeadlessOptions& opts);

}  // namespace tarnwell::cli
