#pragma once
// The folder tree of a Microsoft 365 mailbox: every folder with its display path, level by level
// and page by page, and the folders as choices with their default selection.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/json.h"
#include "base/result.h"
#include "src/email/graph_settings.h"
#include "src/email/secrets.h"

namespace email::graph {

/// One folder of the mailbox.
struct GraphFolder {
  std::string id;
  std::string path;          ///< display names from the top down, joined by "/"
  std::string display_name;
  std::optional<std::string> well_known_name;  ///< none when absent, null or empty
};

/// One folder offered for selection.
struct FolderChoice {
  std::string id;
  std::string name;  ///< the display path
  bool checked = false;
};

/// Bounds of one listing: folders in all, pages of one level, and levels of nesting (the top
/// level is the first; every display path holds the names of its ancestors).
inline constexpr std::size_t kMaxFolders = 10000;
inline constexpr std::size_t kMaxPagesPerLevel = 1000;
inline constexpr std::size_t kMaxFolderDepth = 256;

/// Reads one element of a folder page: an object with "id", "displayName", "wellKnownName", or
/// the array of those three; the reader's fault text otherwise.
base::Result<GraphFolder> read_folder(const framework::Json& element, const std::string& parent_path);

/// Every folder: a level's folders over all its pages, then each one's subtree in turn; a folder
/// id seen before is skipped with its subtree. A tree nested deeper than kMaxFolderDepth levels
/// is refused.
base::Result<std::vector<GraphFolder>> list_folders(const Settings& settings, const std::string& access_token);

/// The folder as a choice, checked unless it is junk, trash or named like them.
FolderChoice to_choice(GraphFolder folder);

/// The folders as choices, with the secret as the renewal left it (the caller stores it).
base::Result<std::pair<std::vector<FolderChoice>, EmailSecret>> list_choices(const Settings& settings,
                                                                                   const EmailSecret& secret);

/// A choice as the page reads it: {"id", "name", "checked"}.
framework::Json choice_json(const FolderChoice& choice);

}  // namespace email::graph
