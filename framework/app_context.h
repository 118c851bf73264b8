#pragma once
// The application context: everything the framework takes from the compiled-in configuration.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"
#include "framework/permissions.h"
#include "platform/url/url.h"

namespace framework {

/// Settings of one window; defaults are the framework's.
struct WindowConfig {
  std::string label = "main";
  std::string title = "Quendra";
  std::string url = "index.html";
  int width = 800;
  int height = 600;
  bool drag_drop_enabled = true;
  bool resizable = true;
  bool decorations = true;
  bool devtools = false;
};

/// A picture as raw RGBA pixels, rows top to bottom, referred to in place.
struct RawIcon {
  const std::uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
};

/// Package name and semantic version.
struct PackageInfo {
  std::string name;
  std::string version;  // as text, "0.4.5"
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string short_name;
};

/// Identity, windows, addresses and plug-in settings.
struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  platform::url::Url frontend_url;     // https://{host}/ in a release build
  platform::url::Url development_url;  // http://localhost:3001/
  bool development = false;  // the window opens the development address
  bool packaging_active = true;
  std::vector<std::string> icons;
  std::map<std::string, Json> plugins;  // plug-in name -> its configuration section
};

/// A permission catalogue, kept for completeness of the context (the check reads only the tables).
struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
};
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};
struct Catalogue {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::optional<Json> global_scope_schema;
};

/// The framework's permission state: catalogues, the tables and the lock around checks.
struct PermissionState {
  std::map<std::string, Catalogue> catalogues;
  PermissionTables tables;
  std::mutex lock;  // held for one check or one scope lookup
};

/// The record the context builder produces and the framework keeps for the process.
struct AppContext {
  AppConfiguration configuration;
  PackageInfo package;
  std::optional<std::vector<std::uint8_t>> application_icon;
  std::optional<RawIcon> window_icon;
  std::shared_ptr<PermissionState> permissions;
  std::map<std::string, std::vector<std::uint8_t>> embedded_files;
  std::optional<std::vector<std::string>> page_scripts;

  /// The address the main window opens: the development address in a development build.
  const platform::url::Url& start_url() const { return configuration.development ? configuration.development_url : configuration.frontend_url; }
};

}  // namespace framework
