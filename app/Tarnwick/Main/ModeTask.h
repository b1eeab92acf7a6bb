// The frame every mode with platform work runs in: the work on a detached
// thread of its own, which ends the process itself, while the main thread
// waits.
#pragma once

#include <functional>

namespace Modes {

// Starts the work and blocks the calling thread for good: the work ends the
// process (should it return, the process ends with status 0).
[[noreturn]] void runModeTask(std::function<void()> work);

// Blocks the calling thread for good, while a task started elsewhere ends
// the process.
[[noreturn]] void waitForever();

// Starts the work and blocks the calling thread until it returns, for the
// modes whose operation may return instead of ending the process.
void runBlocking(std::function<void()> work);

}  // namespace Modes
