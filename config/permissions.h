#pragma once
// The permission model of the application: the 20 permission catalogues, the two capabilities and
// the resolution that turns them into the permission tables the bridge checks every call against.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_context.h"
#include "framework/json.h"
#include "framework/permissions.h"
#include "base/result.h"

namespace config {

/// The key of the application's own permission manifest in the catalogue map.
inline constexpr std::string_view kAppCatalogue = "__app__";

/// One permission entry of a capability: a permission or set reference, with scope entries of its own.
struct PermissionEntry {
  std::string reference;              // "allow-zavuzu", "fs:allow-read-file", "core:default"
  std::vector<framework::Json> allow;  // scope values written on the entry
  std::vector<framework::Json> deny;
};

/// A design-time source of grants: who may call (window, origins) and which permissions.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;                    // admits local content
  std::vector<std::string> remote_urls;  // remote URL patterns, in order
  std::vector<PermissionEntry> permissions;
};

/// A command name with every "_" written "-" (`read_text_file` -> `read-text-file`).
std::string kebab(std::string_view command);

/// Adds the two permissions of one command to a catalogue: "allow-" and "deny-" + its kebab name.
void add_command_permissions(framework::Catalogue& catalogue, std::string_view command);

/// A set whose members are the "allow-" permissions of the commands, in order.
framework::PermissionSet allow_set(std::string identifier, std::string description,
                                   const std::vector<std::string>& commands);

/// The application's own manifest: allow/deny for each of its 30 commands, sets `allow-zavuzu`, `allow-email`.
framework::Catalogue app_manifest();

/// The ten core catalogues: "core" and "core:app" .. "core:window", by name.
std::map<std::string, framework::Catalogue> core_catalogues();

/// The nine plug-in catalogues: "dialog", "fs", "log", "opener", "os", "process", "store", "updater", "upload".
std::map<std::string, framework::Catalogue> plugin_catalogues();

/// All 20 catalogues: the manifest under kAppCatalogue, the core and the plug-in catalogues.
std::map<std::string, framework::Catalogue> permission_catalogues();

/// Which kind of build the tables are made for: a development build also admits the development
/// server's origin, a release build only the web application's own addresses.
enum class Build { release, development };

/// The capabilities `main-window` and `local-updater`, in resolution order.
std::vector<Capability> capabilities(std::string_view frontend_host, std::string_view case_law_host, Build build);

/// Resolves capabilities against catalogues into the tables: grants per command key, scope numbers
/// from 1 in resolution order, global scopes per plug-in; every pattern compiled once. An error
/// text for an unknown reference, a set that contains itself or a pattern that does not compile.
base::Result<framework::PermissionTables> resolve_capabilities(
    const std::vector<Capability>& capabilities, const std::map<std::string, framework::Catalogue>& catalogues);

/// The framework's permission state of this application: the catalogues and the resolved tables.
base::Result<std::shared_ptr<framework::PermissionState>> build_permission_state(std::string_view frontend_host,
                                                                                      std::string_view case_law_host,
                                                                                      Build build);

}  // namespace config
