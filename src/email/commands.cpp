#include "src/email/commands.h"

namespace email::commands {

void install(app::CommandHandlers& handlers) {}

}  // namespace email::commands
