// The request to stop from outside the program: Ctrl+C at a console, or the service manager's stop.
#pragma once

#include <functional>

namespace tarnwell::platform {

// Calls onStop once, on a thread of its own, at the first such request; later ones are absorbed while
// the program winds down. Set up at most once per process; false when it could not be set up (the
// requests then end the program the system's default way).
bool OnStopRequest(std::function<void()> onStop);

// A reader that goes away (a closed pipe, a dropped connection) makes the write fail with an error instead
// of ending the program.
void IgnoreBrokenPipes();

}  // namespace tarnwell::platform
