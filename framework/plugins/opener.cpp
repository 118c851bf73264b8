#include "framework/plugins/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "base/os_error.h"
#include "framework/arguments.h"
#include "framework/scope.h"

using base::Result;
using base::err;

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

/// A GObject reference released when it goes out of scope.
template <class T>
struct Owned {
  T* ptr = nullptr;
  explicit Owned(T* p = nullptr) : ptr(p) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ptr) g_object_unref(ptr);
  }
};

/// The text of a GError (freed here), or `fallback` when there is none.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

/// The content type by which the desktop picks the handlers of a local file ("inode/directory"
/// for a folder), as its default handler is picked.
Result<std::string> content_type_of(const fs::path& path) {
  Owned<GFile> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  Owned<GFileInfo> info(g_file_query_info(file.ptr, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                          nullptr, &error));
  if (!info.ptr) return err("failed to open " + path.string() + ": " + take_error(error, "unknown content type"));
  const char* type = g_file_info_get_content_type(info.ptr);
  if (!type) return err("failed to open " + path.string() + ": unknown content type");
  return std::string(type);
}

/// The handler type of a URL's scheme ("x-scheme-handler/https").
Result<std::string> scheme_type_of(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return err("failed to open " + url + ": the address has no scheme");
  std::string type = std::string("x-scheme-handler/") + scheme;
  g_free(scheme);
  for (char& ch : type) ch = static_cast<char>(g_ascii_tolower(ch));
  return type;
}

/// The desktop's registered handler of `type` that `name` names: the base name of its executable,
/// or failing that its desktop-file id without ".desktop". The handlers are the type's default
/// and every application registered for it. None for any other name, so a shell, an interpreter,
/// a terminal or a path the page names is never started.
GAppInfo* registered_handler(const std::string& type, const std::string& name) {
  GList* all = g_app_info_get_all_for_type(type.c_str());
  // A default set in the desktop's configuration alone is not in the list of registered ones.
  if (GAppInfo* chosen = g_app_info_get_default_for_type(type.c_str(), FALSE)) all = g_list_prepend(all, chosen);
  GAppInfo* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    const char* exe = g_app_info_get_executable(G_APP_INFO(l->data));
    if (!exe || !*exe) continue;
    gchar* base = g_path_get_basename(exe);
    if (name == base) found = G_APP_INFO(l->data);
    g_free(base);
  }
  for (GList* l = all; l && !found; l = l->next) {
    const char* id = g_app_info_get_id(G_APP_INFO(l->data));
    std::string_view stem = id ? id : "";
    if (stem.size() > 8 && stem.substr(stem.size() - 8) == ".desktop") stem.remove_suffix(8);
    if (!stem.empty() && name == stem) found = G_APP_INFO(l->data);
  }
  if (found) g_object_ref(found);
  g_list_free_full(all, g_object_unref);
  return found;
}

/// Starts the handler of `type` named `with` on `target` (a URL, or a local file) through the
/// desktop's launcher, as the default handler would be started; refused when no handler of that
/// type has the name.
Result<void> launch_with(const std::string& with, const std::string& type, const std::string& refused_prefix,
                         const std::string& url, const fs::path* file) {
  Owned<GAppInfo> handler(registered_handler(type, with));
  if (!handler.ptr) return err(refused_prefix + ": " + with + " is not an application registered for " + type);
  GError* error = nullptr;
  gboolean started;
  if (file) {
    Owned<GFile> f(g_file_new_for_path(file->c_str()));
    GList one = {f.ptr, nullptr, nullptr};
    started = g_app_info_launch(handler.ptr, &one, nullptr, &error);
  } else {
    GList one = {const_cast<char*>(url.c_str()), nullptr, nullptr};
    started = g_app_info_launch_uris(handler.ptr, &one, nullptr, &error);
  }
  if (!started) return err("failed to start " + with + ": " + take_error(error, "unknown error"));
  return {};
}

/// Opens a URI with the desktop's default handler.
Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return err("failed to open " + uri + ": " + take_error(error, "no application handles it"));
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

Result<void> open_url(const InvokeCall& c) {
  const Arguments args(c);
  auto read = args.text("url");
  if (!read) return err(read.error());
  const std::string url = std::move(*read);
  auto with = args.optional_text("with");
  if (!with) return err(with.error());
  auto ok = scope::check_open_url(c.app, c.grants, url, *with);
  if (!ok) return ok;
  if (!*with) return launch_default(url);
  auto type = scheme_type_of(url);
  if (!type) return err(type.error());
  return launch_with(**with, *type, "Not allowed to open url " + url + " with " + **with, url, nullptr);
}

Result<void> open_path(const InvokeCall& c) {
  const Arguments args(c);
  auto read = args.text("path");
  if (!read) return err(read.error());
  const std::string path = std::move(*read);
  auto with = args.optional_text("with");
  if (!with) return err(with.error());
  auto real = scope::check_open_path(c.app, c.grants, path, *with);
  if (!real) return err(real.error());
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) return err("failed to open " + path + ": " + base::os_error_text(errno));
  if (!*with) return launch_default(file_uri(*real));
  auto type = content_type_of(*real);
  if (!type) return err(type.error());
  return launch_with(**with, *type, "Not allowed to open path " + path + " with " + **with, "", &*real);
}

Result<void> reveal_item_in_dir(const InvokeCall& c) {
  // One path, a list of them, or both.
  const Arguments args(c);
  std::vector<std::string> texts;
  auto path = args.optional_text("path");
  if (!path) return err(path.error());
  if (*path) texts.push_back(std::move(**path));
  auto list = args.optional("paths");
  if (!list) return err(list.error());
  if (*list) {
    auto more = args.text_list("paths");
    if (!more) return err(more.error());
    texts.insert(texts.end(), more->begin(), more->end());
  }
  if (texts.empty()) return args.fail("path", "command " + c.command + " missing required key path");
  std::vector<fs::path> paths;
  for (const auto& t : texts) {
    auto n = scope::normalize(t);
    if (!n) return args.fail("path", "expected an absolute path without NUL bytes");
    struct stat st;
    if (::stat(n->c_str(), &st) != 0) return err("failed to reveal " + t + ": " + base::os_error_text(errno));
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

Result<void> open_with_default_handler(const std::string& uri) { return launch_default(uri); }

}  // namespace framework::plugins
