#pragma once
// The task runtime: a worker pool sized to the processor count that grows while every worker is
// busy, so a waiting task never starves the others. Created on first use; lives for the process.

#include <functional>

namespace framework {

/// Starts `task` on a worker thread. Nothing awaits it; an exception escaping it is logged and dropped.
void spawn_task(std::function<void()> task);

}  // namespace framework
