#pragma once
// The document read-only command: locks or unlocks one document version under the cache folder.

#include <string>
#include <sys/types.h>

#include "framework/app_handle.h"
#include "base/result.h"
#include "src/command_handlers.h"

namespace app::documents {

/// The permission bits after the change: write bits (0222) cleared for read-only, else set for all.
mode_t readonly_mode(mode_t current, bool readonly);

/// Sets or clears the write bits of `path`, which must resolve to the document versions folder or
/// a place inside it.
base::Result<void> set_file_readonly(const framework::AppHandle& app, const std::string& path, bool readonly);

/// Binds `set_file_readonly` to the dispatcher.
void install(CommandHandlers& handlers);

}  // namespace app::documents
