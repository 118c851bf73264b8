#pragma once
// libcurl's process-wide initialisation, done once before the first handle is made.

namespace platform::http {

/// Initialises libcurl once per process; safe from any thread.
void ensure_global_init();

}  // namespace platform::http
