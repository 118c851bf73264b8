#pragma once
// Hands the bridge's web process extension to WebKit: where it lies and which pages it admits.

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace framework {

class AppCore;

/// The folder holding the extension: beside the running program in the build tree, or in the
/// installed library folder relative to the installed program. None when neither holds it.
std::optional<std::filesystem::path> web_extension_folder();

/// Points the web context of the application's web views at the extension and gives it the
/// addresses the permission tables admit (main thread, once, before the first web view).
base::Result<void> load_web_extension(const AppCore& core);

}  // namespace framework
