// Desktop notifications with the title "Tarnwell". Without a desktop (no sink installed) the text is
// logged as an event, so a headless server still keeps it.
#pragma once

#include <functional>
#include <string>

namespace tarnwell::platform {

inline constexpr std::string_view kToastTitle = "Tarnwell";

void Toast(const std::string& message);

// Replaces where toasts go (the desktop shell installs the notification service; tests record them).
// Returns the previous sink; an empty one restores the application-log fallback.
using ToastSink = std::function<void(const std::string& title, const std::string& message)>;
ToastSink SetToastSink(ToastSink sink);

}  // namespace tarnwell::platform
