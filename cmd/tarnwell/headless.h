// The program without a window: the service and the page bridge, until SIGINT or SIGTERM.
#pragma once

namespace tarnwell::cli {

struct HeadlessOptions {};

int RunHeadless(const HeadlessOptions& opts);

}  // namespace tarnwell::cli
