#pragma once
// Command and global scopes applied by the file and opener plug-ins: path variables resolved,
// globs prepared once per scope and cached for later calls.
//
// Paths from the page are made absolute, normalised lexically ("..", "."), refused when they hold a
// NUL byte, and their symbolic links are resolved before they are matched, so a link inside a scope
// never reaches outside it. Callers act on the path these functions hand back, which is the path
// that was checked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"
#include "framework/permissions.h"
#include "base/result.h"

namespace framework::scope {

/// Whether the last component of a path is followed when it is a symbolic link.
enum class Follow {
  All,         // the path names what a link points to (read, write, stat, ...)
  ExceptLast,  // the path names the entry itself (remove, rename): only its parent is resolved
};

/// Whether a file command admitted by `grants` may touch `path` (the "fs" global scope joined
/// with the grants' command scopes, plus the paths the user picked in a save dialog).
/// Error "forbidden path: {path}" otherwise.
base::Result<void> check_fs_path(const AppHandle& app, const std::vector<CommandGrant>& grants,
                           const std::filesystem::path& path);

/// As check_fs_path, answering the resolved path that was admitted; file work acts on that path.
base::Result<std::filesystem::path> resolve_fs_path(const AppHandle& app, const std::vector<CommandGrant>& grants,
                                              const std::filesystem::path& path, Follow follow = Follow::All);

/// Admits a path the user picked in the save dialog to the file and upload commands for the
/// rest of the process.
void admit_user_picked(const std::filesystem::path& path);

/// Whether the opener may open `url` (its grants' command scopes and the "opener" global scope).
/// Error "Not allowed to open url {url}" (+ " with {program}" when `with` is given) otherwise.
base::Result<void> check_open_url(const AppHandle& app, const std::vector<CommandGrant>& grants, std::string_view url,
                            const std::optional<std::string>& with = std::nullopt);

/// Whether the opener may open `path`; answers the resolved path. Error "Not allowed to open path
/// {path}" (+ " with {program}") otherwise.
base::Result<std::filesystem::path> check_open_path(const AppHandle& app, const std::vector<CommandGrant>& grants,
                                              const std::filesystem::path& path,
                                              const std::optional<std::string>& with = std::nullopt);

// The pieces below are the matcher itself, public for tests and the benchmark.

/// A "path" scope entry with its variable replaced by the folder: literal folder components
/// followed by glob components ("*" within one component, "**" for any number of components).
class PathGlob {
 public:
  /// Builds the glob for `folder` (absolute) followed by the pattern text after the variable
  /// ("" or "/case_documents/*").
  PathGlob(const std::filesystem::path& folder, std::string_view rest);
  /// Whether the absolute, normalised `path` matches (ASCII case ignored; components beginning
  /// with "." match only pattern text that spells the dot).
  bool matches(const std::filesystem::path& path) const;
  /// As matches(), for a path already split into its components.
  bool matches_components(const std::vector<std::string_view>& comps) const;

 private:
  bool match_from(std::size_t part, std::size_t comp, const std::vector<std::string_view>& comps) const;
  std::vector<std::string> parts_;  // lower-cased components, folder first
  std::size_t literal_ = 0;         // how many leading parts are the folder's (matched literally)
};

/// Reads a "path" entry ("$APPCACHE/zavuzu/*"); none when its variable is unknown or its folder
/// cannot be determined here.
std::optional<PathGlob> compile_path_entry(const AppHandle& app, std::string_view pattern);

/// A URL glob over the whole text: "*" matches any run of characters, case is respected.
bool url_glob_matches(std::string_view pattern, std::string_view url);

/// Makes a page path absolute and lexically normal; an error for an empty or relative path or a
/// NUL byte (texts begin "forbidden path: ").
base::Result<std::filesystem::path> normalize(const std::filesystem::path& path);

/// Resolves the symbolic links of an absolute normal path; the part that does not exist yet is
/// appended as it is. An error when a dangling link or an unreadable folder stands in the way.
base::Result<std::filesystem::path> resolve_links(const std::filesystem::path& path, Follow follow);

}  // namespace framework::scope
