// The plug-ins' catalogues: an allow and a deny permission for every command, a default set, and the
// file plug-in's and the opener's permissions that carry scope entries or group commands.

#include "config/permissions.h"

namespace config {
namespace {

using framework::Json;

/// A catalogue of the commands, with a default set of the `defaults` commands (in that order).
framework::Catalogue command_catalogue(const std::vector<std::string>& commands,
                                       const std::vector<std::string>& defaults, const std::string& description) {
  framework::Catalogue catalogue;
  for (const auto& c : commands) add_command_permissions(catalogue, c);
  catalogue.default_set = allow_set("default", description, defaults);
  return catalogue;
}

/// Scope values of one kind ("path" or "url") in order.
std::vector<Json> scope_values(const char* kind, std::initializer_list<const char*> values) {
  std::vector<Json> out;
  for (const char* v : values) out.push_back(Json{{kind, v}});
  return out;
}

/// The file plug-in: its commands, the page's default set, `write-all` and the two scope-only permissions.
framework::Catalogue fs_catalogue() {
  framework::Catalogue fs = command_catalogue(
      {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
       "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "seek",
       "size", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"},
      {"mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
       "exists"},
      "Create folders, list folders, read files and test whether paths exist.");

  framework::Permission write_all;
  write_all.identifier = "write-all";
  write_all.commands_allow = {"mkdir", "create",   "copy_file", "remove",     "rename",
                              "truncate", "ftruncate", "write", "write_file", "write_text_file"};
  fs.permissions[write_all.identifier] = std::move(write_all);

  // Scope-only permissions: no command; their entries go to the plug-in's global scope.
  framework::Permission scope;
  scope.identifier = "scope";
  fs.permissions[scope.identifier] = std::move(scope);

  framework::Permission scope_app;
  scope_app.identifier = "scope-app";
  scope_app.scope_allow = scope_values("path", {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA",
                                                "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"});
  fs.permissions[scope_app.identifier] = std::move(scope_app);
  return fs;
}

/// The opener: its commands, `allow-default-urls` and a default set that includes it.
framework::Catalogue opener_catalogue() {
  framework::Catalogue opener = command_catalogue({"open_url", "open_path", "reveal_item_in_dir"}, {}, "");
  framework::Permission default_urls;
  default_urls.identifier = "allow-default-urls";
  default_urls.scope_allow = scope_values("url", {"mailto:*", "tel:*", "http://*", "https://*"});
  opener.permissions[default_urls.identifier] = std::move(default_urls);
  opener.default_set->description = "Open mail, telephone and web addresses, and show files in their folder.";
  opener.default_set->members = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
  return opener;
}

}  // namespace

std::map<std::string, framework::Catalogue> plugin_catalogues() {
  std::map<std::string, framework::Catalogue> out;
  const std::vector<std::string> dialog = {"ask", "confirm", "message", "open", "save"};
  out["dialog"] = command_catalogue(dialog, dialog, "Every native dialog.");
  out["fs"] = fs_catalogue();
  out["log"] = command_catalogue({"log"}, {"log"}, "Write to the application log.");
  out["opener"] = opener_catalogue();
  out["os"] = command_catalogue(
      {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
      {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"},
      "Operating-system information, except the host name.");
  out["process"] = command_catalogue({"exit", "restart"}, {"exit", "restart"}, "End or restart the process.");
  const std::vector<std::string> store = {"load", "get_store", "set", "get", "has", "delete", "clear",
                                          "reset", "keys", "values", "entries", "length", "reload", "save"};
  out["store"] = command_catalogue(store, store, "Every key-value store command.");
  const std::vector<std::string> updater = {"check", "download", "install", "download_and_install"};
  out["updater"] = command_catalogue(updater, updater, "Check for, download and install updates.");
  const std::vector<std::string> upload = {"upload", "download"};
  out["upload"] = command_catalogue(upload, upload, "Upload and download files.");
  return out;
}

std::map<std::string, framework::Catalogue> permission_catalogues() {
  std::map<std::string, framework::Catalogue> out;
  out[std::string(kAppCatalogue)] = app_manifest();
  out.merge(core_catalogues());
  out.merge(plugin_catalogues());
  return out;
}

}  // namespace config
