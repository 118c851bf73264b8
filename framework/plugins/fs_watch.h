#pragma once
// Watching files and folders for the page: changes arrive as "fs-watch" events until the watch's
// resource is closed.

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "framework/app_handle.h"
#include "framework/resource_table.h"

namespace framework::plugins {

/// Watches `paths` (already admitted; for a recursive watch also the folders below them, and those
/// made later) on a thread of its own, and answers the id of the watch's resource. Each change is
/// an "fs-watch" event {rid, kind, paths}; a whole-file write is one "modify" of its target.
base::Result<ResourceId> watch_paths(const AppHandle& app, const std::vector<std::filesystem::path>& paths, bool recursive);

}  // namespace framework::plugins
