/*
 * Turns a BaseDirectory value into an absolute folder, reading the environment, the password
 * database and user-dirs.dirs afresh on each call. AppPaths::resolve passes the value and its
 * identifier to resolve_opt, which picks a helper: xdg_base tries a variable and then a folder
 * under home, while user_dir consults the user's own list first. A folder that cannot be
 * determined travels up as nullopt and becomes an error text in resolve. Nothing here creates a
 * folder or checks that it exists.
 */
#include "framework/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

using base::Result;
using base::err;

namespace framework {
namespace fs = std::filesystem;
namespace {

// A relative value counts as unset, as does an empty one, because it would change meaning with the
// working directory: "cache" gives nullopt, "/var/cache" is taken.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  // Reached when HOME is unset, empty or relative. The path copies pw_dir at once, since getpwuid
  // returns a pointer to static storage.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg_base(const char* var, const char* fallback_under_home) {
  if (auto v = absolute_env(var)) return v;
  if (auto h = home_dir()) return *h / fallback_under_home;
  return std::nullopt;
}

/// A user folder from user-dirs.dirs ("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\""), else the usual default.
std::optional<fs::path> user_dir(const std::string& key, const char* default_name) {
  auto home = home_dir();
  // Even an absolute entry in the list is not looked up without a home, as the "$HOME" form and
  // the default both build on it.
  if (!home) return std::nullopt;
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (config) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    const std::string prefix = "XDG_" + key + "_DIR=";
    while (std::getline(in, line)) {
      // The prefix must start the line, which also skips comment lines.
      if (line.rfind(prefix, 0) != 0) continue;
      std::string value = line.substr(prefix.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // Joined as strings: "$HOME/Music" leaves "/Music", which operator/ would treat as absolute
      // and so drop the home folder.
      if (value.rfind("$HOME", 0) == 0) return fs::path(home->string() + value.substr(5));
      // A value of another form is passed over and the search goes on; the first usable line wins.
      if (!value.empty() && value[0] == '/') return fs::path(value);
    }
  }
  return *home / default_name;
}

std::optional<fs::path> resolve_opt(BaseDirectory dir, const std::string& id) {
  switch (dir) {
    case BaseDirectory::Home: return home_dir();
    case BaseDirectory::Cache: return xdg_base("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config: return xdg_base("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData: return xdg_base("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::Audio: return user_dir("MUSIC", "Music");
    case BaseDirectory::Document: return user_dir("DOCUMENTS", "Documents");
    case BaseDirectory::Download: return user_dir("DOWNLOAD", "Downloads");
    case BaseDirectory::Picture: return user_dir("PICTURES", "Pictures");
    case BaseDirectory::Public: return user_dir("PUBLICSHARE", "Public");
    case BaseDirectory::Video: return user_dir("VIDEOS", "Videos");
    case BaseDirectory::Desktop: return user_dir("DESKTOP", "Desktop");
    case BaseDirectory::Template: return user_dir("TEMPLATES", "Templates");
    case BaseDirectory::Font:
      if (auto d = xdg_base("XDG_DATA_HOME", ".local/share")) return *d / "fonts";
      return std::nullopt;
    // There is no fallback, so an unset variable makes the folder unknown.
    case BaseDirectory::Runtime: return absolute_env("XDG_RUNTIME_DIR");
    case BaseDirectory::Temp:
      if (auto t = absolute_env("TMPDIR")) return t;
      return fs::path("/tmp");
    case BaseDirectory::Executable: return xdg_base("XDG_BIN_HOME", ".local/bin");
    case BaseDirectory::Resource: {
      std::error_code ec;
      // The folder of the running program, taken from the kernel's link rather than from argv or
      // the working directory.
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return exe.parent_path();
    }
    case BaseDirectory::AppConfig:
      if (auto d = xdg_base("XDG_CONFIG_HOME", ".config")) return *d / id;
      return std::nullopt;
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
      if (auto d = xdg_base("XDG_DATA_HOME", ".local/share")) return *d / id;
      return std::nullopt;
    case BaseDirectory::AppCache:
      if (auto d = xdg_base("XDG_CACHE_HOME", ".cache")) return *d / id;
      return std::nullopt;
    case BaseDirectory::AppLog:
      if (auto d = xdg_base("XDG_DATA_HOME", ".local/share")) return *d / id / "logs";
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> AppPaths::resolve(BaseDirectory dir) const {
  if (auto p = resolve_opt(dir, identifier_)) return *p;
  return err("unknown path");
}

std::optional<BaseDirectory> directory_for_variable(std::string_view name) {
  // Built on first use; the keys view string literals, so they stay valid. Lookup is exact and
  // case-sensitive. "EXE" leads to the user's bin folder, while the program's own folder is
  // "RESOURCE".
  static const std::map<std::string_view, BaseDirectory> table = {
      {"AUDIO", BaseDirectory::Audio},         {"CACHE", BaseDirectory::Cache},
      {"CONFIG", BaseDirectory::Config},       {"DATA", BaseDirectory::Data},
      {"LOCALDATA", BaseDirectory::LocalData}, {"DOCUMENT", BaseDirectory::Document},
      {"DOWNLOAD", BaseDirectory::Download},   {"PICTURE", BaseDirectory::Picture},
      {"PUBLIC", BaseDirectory::Public},       {"VIDEO", BaseDirectory::Video},
      {"RESOURCE", BaseDirectory::Resource},   {"TEMP", BaseDirectory::Temp},
      {"APPCONFIG", BaseDirectory::AppConfig}, {"APPDATA", BaseDirectory::AppData},
      {"APPLOCALDATA", BaseDirectory::AppLocalData}, {"APPCACHE", BaseDirectory::AppCache},
      {"APPLOG", BaseDirectory::AppLog},       {"DESKTOP", BaseDirectory::Desktop},
      {"EXE", BaseDirectory::Executable},      {"FONT", BaseDirectory::Font},
      {"HOME", BaseDirectory::Home},           {"RUNTIME", BaseDirectory::Runtime},
      {"TEMPLATE", BaseDirectory::Template},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace framework
