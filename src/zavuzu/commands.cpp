#include "src/zavuzu/commands.h"

namespace zavuzu::commands {

void install(app::CommandHandlers& handlers) {}

}  // namespace zavuzu::commands
