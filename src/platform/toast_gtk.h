// Toasts through the session's notification service (libnotify). Where none answers, a toast goes to
// the application log as without a display.
#pragma once

namespace tarnwell::platform {

// Installs the notification sink for Toast. Safe to call from any thread; toasts may come from any.
void UseNotificationToasts();

}  // namespace tarnwell::platform
