#pragma once
// The e-mail commands of the page.

#include "src/command_handlers.h"

namespace email::commands {

/// Binds every e-mail command that this build carries.
void install(app::CommandHandlers& handlers);

}  // namespace email::commands
