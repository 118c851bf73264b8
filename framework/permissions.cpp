#include "framework/permissions.h"

using base::Result;

namespace framework {
namespace {

/// Glob match of a label: "*" any run of characters, "?" exactly one, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

/// Whether the grant admits a call from this origin; `page` is the parsed URL of a remote call
/// (none when it does not parse, which no remote pattern matches).
bool origin_matches(const GrantOrigin& grant, const CallOrigin& call, const std::optional<platform::url::Url>& page) {
  if (grant.local) return call.local;
  return !call.local && grant.remote && page && grant.remote->matches(*page);
}

/// Whether one of the grant's webview patterns matches the webview or one of its window patterns
/// matches the window.
bool labels_match(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label) {
  for (const auto& p : grant.webviews)
    if (p.matches(webview_label)) return true;
  for (const auto& p : grant.windows)
    if (p.matches(window_label)) return true;
  return false;
}

/// The prefix of plug-in command keys.
constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  LabelPattern pattern;
  pattern.text_ = std::string(text);
  return pattern;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

std::optional<std::vector<CommandGrant>> check_permission(const PermissionTables& tables, std::string_view key,
                                                          std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const CallOrigin& origin) {
  const std::string k(key);
  // A command found in the denied table is refused whatever its allow grants.
  if (tables.denied.find(k) != tables.denied.end()) return std::nullopt;

  const auto found = tables.allowed.find(k);
  if (found == tables.allowed.end()) {
    // Without an application manifest the application's own commands are not subject to grants.
    if (!tables.app_manifest_present && key.substr(0, kPluginPrefix.size()) != kPluginPrefix)
      return std::vector<CommandGrant>{};
    return std::nullopt;
  }

  // The page's URL is parsed once for all remote grants of the key.
  std::optional<platform::url::Url> page;
  if (!origin.local) {
    if (auto url = platform::url::parse(origin.url, platform::url::Reading::decision)) page = std::move(*url);
  }
  std::vector<CommandGrant> admitting;
  for (const CommandGrant& grant : found->second) {
    if (origin_matches(grant.origin, origin, page) && labels_match(grant, window_label, webview_label))
      admitting.push_back(grant);
  }
  if (admitting.empty()) return std::nullopt;
  return admitting;
}

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::vector<UrlPattern> remote_page_patterns(const PermissionTables& tables) {
  std::map<std::string, UrlPattern> by_text;
  for (const auto& [key, grants] : tables.allowed) {
    for (const CommandGrant& grant : grants) {
      if (!grant.origin.local && grant.origin.remote) by_text.emplace(grant.origin.remote->text(), *grant.origin.remote);
    }
  }
  std::vector<UrlPattern> patterns;
  for (auto& [text, pattern] : by_text) patterns.push_back(std::move(pattern));
  return patterns;
}

}  // namespace framework
