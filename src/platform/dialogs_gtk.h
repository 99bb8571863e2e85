// Pickers shown with the GTK file chooser. The pages call from the bridge's threads; the dialog itself
// lives on the GTK thread and the caller waits for the answer.
#pragma once

#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace tarnwell::platform {

// Installs the GTK picker; parent (called on the GTK thread) gives the window the dialog belongs to,
// or nullptr.
void UseGtkPicker(std::function<GtkWindow*()> parent);
// Quitting: open dialogs answer as cancelled, callers still waiting are released with an empty path,
// and later picks fail as without a display. Call on the GTK thread.
void StopGtkPicker();

}  // namespace tarnwell::platform
