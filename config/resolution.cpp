// Resolution of capabilities into permission tables: sets are expanded to permissions, scoped
// permissions numbered, scope-only permissions gathered into their plug-in's global scope, and every
// allowed command given one grant per origin of its capability.

#include <cstdint>

#include "config/permissions.h"

namespace config {
namespace {

using framework::Catalogue;
using framework::CommandGrant;
using framework::Json;
using framework::Permission;
using framework::PermissionTables;
using base::Result;

/// A permission or set reference split into catalogue name and identifier.
struct Reference {
  std::string catalogue;
  std::string identifier;
};

/// "fs:allow-read-file" -> {"fs", "allow-read-file"}; "core:path:default" -> {"core:path", "default"};
/// a reference without a colon names `bare_catalogue`.
Reference split_reference(std::string_view text, std::string_view bare_catalogue) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(bare_catalogue), std::string(text)};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

/// The plug-in a catalogue's commands belong to; empty for the application's own manifest.
std::string plugin_of(const std::string& catalogue) {
  if (catalogue == kAppCatalogue) return {};
  constexpr std::string_view core = "core:";
  if (catalogue.rfind(core, 0) == 0) return catalogue.substr(core.size());
  return catalogue;
}

/// The command key of a command of a catalogue.
std::string command_key(const std::string& catalogue, const std::string& command) {
  const std::string plugin = plugin_of(catalogue);
  if (plugin.empty()) return command;
  return "plugin:" + plugin + "|" + command;
}

/// Appends scope values in order.
void append(std::vector<Json>& to, const std::vector<Json>& from) { to.insert(to.end(), from.begin(), from.end()); }

/// The state of one resolution run.
class Resolver {
 public:
  explicit Resolver(const std::map<std::string, Catalogue>& catalogues) : catalogues_(catalogues) {}

  /// Resolves one capability's entries into the tables, in entry order.
  Result<void> add(const Capability& capability) {
    auto grants = grant_template(capability);
    if (!grants) return base::err(grants.error());
    for (const PermissionEntry& entry : capability.permissions) {
      const Reference ref = split_reference(entry.reference, kAppCatalogue);
      auto r = expand(ref, entry, *grants, capability, 0);
      if (!r) return r;
    }
    return {};
  }

  /// The finished tables.
  PermissionTables take() { return std::move(tables_); }

 private:
  /// Expands a reference down to single permissions, sets in member order.
  Result<void> expand(const Reference& ref, const PermissionEntry& entry, const std::vector<CommandGrant>& grants,
                      const Capability& capability, int depth) {
    const std::string name = ref.catalogue == kAppCatalogue ? ref.identifier : ref.catalogue + ":" + ref.identifier;
    if (depth > kMaxDepth) return base::err("permission set " + name + " contains itself");
    const auto cat = catalogues_.find(ref.catalogue);
    if (cat == catalogues_.end())
      return base::err("unknown permission catalogue " + ref.catalogue + " in " + entry.reference);
    const Catalogue& catalogue = cat->second;

    if (const auto p = catalogue.permissions.find(ref.identifier); p != catalogue.permissions.end())
      return apply(ref.catalogue, p->second, entry, grants);

    const framework::PermissionSet* set = nullptr;
    if (const auto s = catalogue.sets.find(ref.identifier); s != catalogue.sets.end()) set = &s->second;
    else if (ref.identifier == "default" && catalogue.default_set) set = &*catalogue.default_set;
    if (!set) return base::err("unknown permission " + name + " in capability " + capability.identifier);
    for (const std::string& member : set->members) {
      auto r = expand(split_reference(member, ref.catalogue), entry, grants, capability, depth + 1);
      if (!r) return r;
    }
    return {};
  }

  /// Adds one permission's grants, scope number or global scope entries.
  Result<void> apply(const std::string& catalogue, const Permission& permission, const PermissionEntry& entry,
                     const std::vector<CommandGrant>& grants) {
    framework::ScopeLists scope;
    append(scope.allow, entry.allow);
    if (permission.scope_allow) append(scope.allow, *permission.scope_allow);
    append(scope.deny, entry.deny);
    if (permission.scope_deny) append(scope.deny, *permission.scope_deny);
    const bool scoped = !scope.allow.empty() || !scope.deny.empty();

    if (permission.commands_allow.empty() && permission.commands_deny.empty()) {
      if (!scoped) return {};
      const std::string plugin = plugin_of(catalogue);
      if (plugin.empty())
        return base::err("permission " + permission.identifier + " has scope entries but no plug-in");
      auto& global = tables_.global_scopes[plugin];
      append(global.allow, scope.allow);
      append(global.deny, scope.deny);
      return {};
    }

    std::optional<std::uint64_t> number;
    if (scoped) {
      number = next_scope_++;
      tables_.command_scopes[*number] = std::move(scope);
    }
    auto add_grants = [&](std::map<std::string, std::vector<CommandGrant>>& table, const std::string& command) {
      auto& list = table[command_key(catalogue, command)];
      for (CommandGrant g : grants) {
        g.scope = number;
        list.push_back(std::move(g));
      }
    };
    for (const auto& c : permission.commands_allow) add_grants(tables_.allowed, c);
    for (const auto& c : permission.commands_deny) add_grants(tables_.denied, c);
    return {};
  }

  /// The grants a capability gives each command, one per origin, local content first; patterns
  /// compiled here. Callers copy them per command (the compiled URL patterns are shared).
  static Result<std::vector<CommandGrant>> grant_template(const Capability& capability) {
    std::vector<framework::LabelPattern> windows, webviews;
    for (const auto& w : capability.windows) {
      auto p = framework::LabelPattern::compile(w);
      if (!p) return base::err("invalid window pattern " + w + " of capability " + capability.identifier + ": " + p.error());
      windows.push_back(std::move(*p));
    }
    for (const auto& w : capability.webviews) {
      auto p = framework::LabelPattern::compile(w);
      if (!p) return base::err("invalid webview pattern " + w + " of capability " + capability.identifier + ": " + p.error());
      webviews.push_back(std::move(*p));
    }
    std::vector<CommandGrant> grants;
    CommandGrant base;
    base.windows = windows;
    base.webviews = webviews;
    if (capability.local) {
      base.origin.local = true;
      grants.push_back(base);
    }
    for (const auto& url : capability.remote_urls) {
      auto pattern = framework::UrlPattern::compile(url);
      if (!pattern)
        return base::err("invalid remote URL pattern " + url + " of capability " + capability.identifier + ": " +
                              pattern.error());
      CommandGrant g = base;
      g.origin.local = false;
      g.origin.remote = std::move(*pattern);
      grants.push_back(std::move(g));
    }
    return grants;
  }

  static constexpr int kMaxDepth = 16;

  const std::map<std::string, Catalogue>& catalogues_;
  PermissionTables tables_;
  std::uint64_t next_scope_ = 1;
};

}  // namespace

Result<PermissionTables> resolve_capabilities(const std::vector<Capability>& capabilities,
                                              const std::map<std::string, Catalogue>& catalogues) {
  Resolver resolver(catalogues);
  for (const Capability& c : capabilities) {
    auto r = resolver.add(c);
    if (!r) return base::err(r.error());
  }
  PermissionTables tables = resolver.take();
  tables.app_manifest_present = catalogues.count(std::string(kAppCatalogue)) > 0;
  return tables;
}

}  // namespace config
