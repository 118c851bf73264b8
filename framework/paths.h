#pragma once
// The application's folders and the user's folders, after the XDG conventions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framework {

/// Folders the page and the plug-ins may name.
enum class BaseDirectory {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

/// Resolves folders for one application identifier from the environment at the time of the call.
class AppPaths {
 public:
  explicit AppPaths(std::string identifier) : identifier_(std::move(identifier)) {}
  /// The folder, or "unknown path" when it cannot be determined here.
  base::Result<std::filesystem::path> resolve(BaseDirectory dir) const;
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

/// The directory for a path variable name such as "APPCACHE" or "HOME" (without the "$").
std::optional<BaseDirectory> directory_for_variable(std::string_view name);

}  // namespace framework
