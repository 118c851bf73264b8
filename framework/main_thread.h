#pragma once
// The one place where work crosses from other threads to the GTK main loop.

#include <functional>

namespace framework {

/// Runs `fn` on the main loop (later, even when called from the main thread).
void run_on_main(std::function<void()> fn);
/// Runs `fn` at once when called on the main thread, else on the main loop later.
void on_main(std::function<void()> fn);
/// Whether the caller is the thread that runs the main loop.
bool on_main_thread();
/// Records the calling thread as the main thread; called once at start-up.
void mark_main_thread();

}  // namespace framework
