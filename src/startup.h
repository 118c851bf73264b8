#pragma once
// Start-up: builds the shared state, registers the plug-ins and the dispatcher, builds the
// application context on its own thread and runs the framework's main loop.

namespace app {

/// Runs the start-up sequence and the main loop; never returns.
[[noreturn]] void run();

}  // namespace app
