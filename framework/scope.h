#pragma once
// Command and global scopes applied by the file and opener plug-ins: path variables resolved,
// globs prepared once per scope and cached for later calls.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"
#include "framework/permissions.h"
#include "framework/result.h"

namespace framework::scope {

/// Whether a file command admitted by `grants` may touch `path` (the "fs" global scope joined
/// with the grants' command scopes, plus the paths the user picked in a save dialog).
/// Error "forbidden path: {path}" otherwise.
Result<void> check_fs_path(const AppHandle& app, const std::vector<CommandGrant>& grants,
                           const std::filesystem::path& path);

/// Admits a path the user picked in the save dialog to the file and upload commands for the
/// rest of the process.
void admit_user_picked(const std::filesystem::path& path);

}  // namespace framework::scope
