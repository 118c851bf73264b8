#pragma once
// The portal commands of the page.

#include "src/command_handlers.h"

namespace zavuzu::commands {

/// Binds every portal command that this build carries.
void install(app::CommandHandlers& handlers);

}  // namespace zavuzu::commands
