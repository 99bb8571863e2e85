/*
 * Turns the platform's stop request into one cancellable Context, registered on first use and
 * shared by later callers.
 */
#include "signals.h"

#include "platform/interrupt.h"

namespace tarnwell::cli {

Context SignalContext() {
  static Context ctx = [] {
    Context c = Context::Background().WithCancel();
    platform::OnStopRequest([c] { c.Cancel(); });
    return c;
  }();
  return ctx;
}

}  // namespace tarnwell::cli
