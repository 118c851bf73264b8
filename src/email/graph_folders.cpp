#include "src/email/graph_folders.h"

#include <set>

#include "framework/json_reader.h"
#include "base/ascii.h"
#include "src/email/graph_request.h"
#include "src/email/graph_token.h"
#include "src/email/rules.h"

namespace email::graph {
namespace {

using framework::Json;
using base::Result;
using framework::json_reader::invalid_type;

constexpr const char* kReader = "struct GraphFolderJson";
// Goes only on the first address of a level; a next link is requested exactly as received.
constexpr const char* kFields = "?$top=100&$select=id,displayName,wellKnownName";

Result<std::string> text_member(const Json& value) {
  if (!value.is_string()) return base::err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

/// One level's children, and the position of the next one to walk.
struct Level {
  std::vector<std::pair<std::string, std::string>> children;  // id, path
  std::size_t next = 0;
};

/// Lists every page of one level from `address`, appending its new folders to `out`.
Result<Level> list_level(const Settings& settings, const std::string& token, std::string address,
                         const std::string& parent_path, std::set<std::string>& seen, std::vector<GraphFolder>& out) {
  Level level;
  for (std::size_t pages = 0;; ++pages) {
    // Tested before the request, so a level of exactly kMaxPagesPerLevel pages still succeeds. The
    // limit also ends a chain of next links that never stops.
    if (pages == kMaxPagesPerLevel)
      return base::err("Microsoft folder listing has more than " + std::to_string(kMaxPagesPerLevel) +
                            " pages on one level");
    auto page = graph_get(settings, token, address);
    if (!page.ok()) return base::err(page.error());
    // A page that is no object ends the level without an error. An object without a value array
    // adds no folders but may still lead to a next page.
    if (page->is_object()) {
      auto value = page->find("value");
      if (value != page->end() && value->is_array()) {
        for (const Json& element : *value) {
          auto folder = read_folder(element, parent_path);
          if (!folder.ok()) return base::err(folder.error());
          // A repeated id is neither listed nor walked again, so a folder that turns up among its
          // own descendants cannot loop the walk. Coming before the limit test, duplicates do not
          // count towards kMaxFolders.
          if (!seen.insert(folder->id).second) continue;
          if (out.size() == kMaxFolders)
            return base::err("Microsoft folder listing has more than " + std::to_string(kMaxFolders) + " folders");
          level.children.emplace_back(folder->id, folder->path);
          out.push_back(std::move(*folder));
        }
      }
      auto next = page->find("@odata.nextLink");
      if (next != page->end() && next->is_string()) {
        address = next->get<std::string>();
        continue;
      }
    }
    return level;
  }
}

}  // namespace

Result<GraphFolder> read_folder(const Json& element, const std::string& parent_path) {
  GraphFolder f;
  const Json* id = nullptr;
  const Json* name = nullptr;
  const Json* wkn = nullptr;
  if (element.is_object()) {
    auto i = element.find("id");
    auto n = element.find("displayName");
    auto w = element.find("wellKnownName");
    if (i == element.end()) return base::err("missing field `id`");
    if (n == element.end()) return base::err("missing field `displayName`");
    id = &*i;
    name = &*n;
    if (w != element.end()) wkn = &*w;
  } else if (element.is_array()) {
    // The array form is positional: id, display name, well-known name. All three must be present,
    // though the last may be null.
    if (element.size() != 3) return base::err(framework::json_reader::invalid_length(element.size(), "struct GraphFolderJson with 3 elements"));
    id = &element[0];
    name = &element[1];
    wkn = &element[2];
  } else {
    return base::err(invalid_type(element, kReader));
  }
  auto id_text = text_member(*id);
  if (!id_text.ok()) return base::err(id_text.error());
  auto name_text = text_member(*name);
  if (!name_text.ok()) return base::err(name_text.error());
  // Missing, null and empty all leave well_known_name unset; any other value that is not text is
  // an error.
  if (wkn && !wkn->is_null()) {
    auto w = text_member(*wkn);
    if (!w.ok()) return base::err(w.error());
    if (!w->empty()) f.well_known_name = std::move(*w);
  }
  f.id = std::move(*id_text);
  f.display_name = std::move(*name_text);
  // Under the parent path "Inbox", the display name "Work" gives "Inbox/Work"; a top folder's path
  // is its bare name.
  f.path = parent_path.empty() ? f.display_name : parent_path + "/" + f.display_name;
  return f;
}

Result<std::vector<GraphFolder>> list_folders(const Settings& settings, const std::string& access_token) {
  std::set<std::string> seen;
  std::vector<GraphFolder> out;
  // The walk keeps its own stack of levels, so a deep tree costs memory, not the call stack.
  std::vector<Level> stack;
  auto top = list_level(settings, access_token, settings.graph_base + "/me/mailFolders" + kFields, "", seen, out);
  if (!top.ok()) return base::err(top.error());
  stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    const auto [id, path] = level.children[level.next++];
    auto children = list_level(settings, access_token,
                               settings.graph_base + "/me/mailFolders/" + id + "/childFolders" + kFields, path, seen, out);
    if (!children.ok()) return base::err(children.error());
    // The stack holds one level per depth: these children would stand one below the last.
    if (!children->children.empty() && stack.size() == kMaxFolderDepth)
      return base::err("Microsoft folder listing has more than " + std::to_string(kMaxFolderDepth) + " levels");
    stack.push_back(std::move(*children));
  }
  return out;
}

FolderChoice to_choice(GraphFolder folder) {
  const bool junk = folder.well_known_name && base::equals_ascii_ci(*folder.well_known_name, "junkemail");
  const bool trash = folder.well_known_name && base::equals_ascii_ci(*folder.well_known_name, "deleteditems");
  FolderChoice c;
  // The rule gets the folder's own name, while the page shows the full path.
  c.checked = rules::folder_checked_by_default(folder.display_name, junk, trash);
  c.id = std::move(folder.id);
  c.name = std::move(folder.path);
  return c;
}

Result<std::pair<std::vector<FolderChoice>, EmailSecret>> list_choices(const Settings& settings,
                                                                        const EmailSecret& secret) {
  auto fresh = fresh_access(settings, secret);
  if (!fresh.ok()) return base::err(fresh.error());
  auto folders = list_folders(settings, fresh->access_token);
  if (!folders.ok()) return base::err(folders.error());
  std::vector<FolderChoice> choices;
  choices.reserve(folders->size());
  for (GraphFolder& f : *folders) choices.push_back(to_choice(std::move(f)));
  // The secret travels with the choices because fresh_access may have renewed it.
  return std::make_pair(std::move(choices), std::move(fresh->secret));
}

Json choice_json(const FolderChoice& choice) {
  Json out = Json::object();
  out["id"] = choice.id;
  out["name"] = choice.name;
  out["checked"] = choice.checked;
  return out;
}

}  // namespace email::graph
