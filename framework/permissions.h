#pragma once
// Grants, the permission tables and the check every bridge call passes before it reaches a command.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/url_pattern.h"

namespace framework {

/// A window or webview label pattern (glob: "*" and "?" wildcards, everything else literal).
class LabelPattern {
 public:
  static base::Result<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// Which pages a grant admits: local content, or remote pages matching a URL pattern.
struct GrantOrigin {
  bool local = true;
  std::optional<UrlPattern> remote;  // set when !local
};

/// One permission to call one command key.
struct CommandGrant {
  std::optional<std::uint64_t> scope;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  GrantOrigin origin;
};

/// A pair of lists of scope values ({"path": ...} or {"url": ...}).
struct ScopeLists {
  std::vector<Json> allow;
  std::vector<Json> deny;
};
using CommandScope = ScopeLists;
using GlobalScope = ScopeLists;

/// Everything the permission check and the scoped plug-ins read; built once, never changed.
struct PermissionTables {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, GlobalScope> global_scopes;
  bool app_manifest_present = true;
};

/// The URL pattern of every remote grant of the allowed table, once each by its text: the pages,
/// besides local content, that may be given the bridge.
std::vector<UrlPattern> remote_page_patterns(const PermissionTables& tables);

/// The origin class of a call, decided by the bridge from the committed page URL.
struct CallOrigin {
  bool local = false;
  std::string url;  // the calling page's full URL
};

/// The grants of `key` that admit the call, in list order; none (refused) when no grant admits it.
std::optional<std::vector<CommandGrant>> check_permission(const PermissionTables& tables, std::string_view key,
                                                          std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const CallOrigin& origin);

/// The refusal text of the check.
std::string not_allowed_text(std::string_view key);

}  // namespace framework
