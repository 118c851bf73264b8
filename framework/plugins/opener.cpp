#include "framework/plugins/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "framework/scope.h"

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;

// Sends a primary-button click on a link meant for a new window (target "_blank", or Ctrl or Shift
// held) whose address is a web, mail or telephone address to the opener, instead of the web view.
constexpr const char* kLinkScript = R"JS((() => {
  'use strict';
  if (window.top !== window.self || !window.quendra) return;
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a) return;
    const newWindow = (a.target || '').toLowerCase() === '_blank' || e.ctrlKey || e.shiftKey;
    if (!newWindow) return;
    let url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (!schemes.has(url.protocol)) return;
    e.preventDefault();
    window.quendra.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  }, true);
})();)JS";

Error invalid(const std::string& command, std::string_view key, std::string_view why) {
  return err("invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(why));
}

/// A program named by the page: a bare name looked up on PATH, nothing that a shell or an
/// option parser would read differently.
bool bare_program(const std::string& name) {
  if (name.empty() || name[0] == '-' || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

/// Starts `program` with the single argument `target`, as an argument vector (no shell).
Result<void> launch_with(const std::string& program, const std::string& target) {
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(target.c_str()), nullptr};
  GError* error = nullptr;
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    std::string msg = "failed to start " + program + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return err(msg);
  }
  // Reap the child when it ends, so it leaves no zombie behind.
  g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return {};
}

/// Opens a URI with the desktop's default handler.
Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string msg = "failed to open " + uri + ": " + (error ? error->message : "no application handles it");
    if (error) g_error_free(error);
    return err(msg);
  }
  return {};
}

std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

/// Asks the file manager to show the items selected in their folder; opens the folder otherwise.
Result<void> reveal(const std::vector<fs::path>& paths) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (error) g_error_free(error);
  return launch_default(file_uri(paths.front().parent_path()));
}

Result<std::optional<std::string>> with_arg(const InvokeCall& c) {
  auto it = c.args.find("with");
  if (it == c.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid(c.command, "with", "expected a string");
  std::string w = it->get<std::string>();
  if (!bare_program(w)) return invalid(c.command, "with", "expected a bare program name (no path, no arguments)");
  return std::optional<std::string>(w);
}

Result<void> open_url(const InvokeCall& c) {
  auto it = c.args.find("url");
  if (it == c.args.end() || !it->is_string()) return invalid(c.command, "url", "expected a string");
  const std::string url = it->get<std::string>();
  auto with = with_arg(c);
  if (!with) return err(with.error());
  auto ok = scope::check_open_url(c.app, c.grants, url, *with);
  if (!ok) return ok;
  return *with ? launch_with(**with, url) : launch_default(url);
}

Result<void> open_path(const InvokeCall& c) {
  auto it = c.args.find("path");
  if (it == c.args.end() || !it->is_string()) return invalid(c.command, "path", "expected a string");
  const std::string path = it->get<std::string>();
  auto with = with_arg(c);
  if (!with) return err(with.error());
  auto real = scope::check_open_path(c.app, c.grants, path, *with);
  if (!real) return err(real.error());
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) return err("failed to open " + path + ": " + std::strerror(errno));
  return *with ? launch_with(**with, real->string()) : launch_default(file_uri(*real));
}

Result<void> reveal_item_in_dir(const InvokeCall& c) {
  std::vector<std::string> texts;
  if (auto p = c.args.find("path"); p != c.args.end() && p->is_string()) texts.push_back(p->get<std::string>());
  if (auto ps = c.args.find("paths"); ps != c.args.end() && ps->is_array()) {
    for (const auto& v : *ps) {
      if (!v.is_string()) return invalid(c.command, "paths", "expected a list of strings");
      texts.push_back(v.get<std::string>());
    }
  }
  if (texts.empty()) return invalid(c.command, "path", "expected a string");
  std::vector<fs::path> paths;
  for (const auto& t : texts) {
    auto n = scope::normalize(t);
    if (!n) return invalid(c.command, "path", "expected an absolute path without NUL bytes");
    struct stat st;
    if (::stat(n->c_str(), &st) != 0) return err("failed to reveal " + t + ": " + std::strerror(errno));
    paths.push_back(*n);
  }
  return reveal(paths);
}

class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override { return {kLinkScript}; }

  bool handle(InvokeCall& call) override {
    Result<void> (*fn)(const InvokeCall&) = nullptr;
    if (call.command == "open_url") fn = open_url;
    else if (call.command == "open_path") fn = open_path;
    else if (call.command == "reveal_item_in_dir") fn = reveal_item_in_dir;
    else return false;
    if (!call.args.is_object()) call.args = Json::object();
    auto shared = std::make_shared<InvokeCall>(std::move(call));
    shared->app.spawn([shared, fn] {
      Result<void> r = fn(*shared);
      if (r) shared->responder.resolve(nullptr);
      else shared->responder.reject(r.error());
    });
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace framework::plugins
