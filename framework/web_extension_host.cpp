#include "framework/web_extension_host.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

#include "framework/app_core.h"
#include "build_settings.h"
#include "framework/bridge_protocol.h"

using base::Result;
using base::err;

namespace framework {
namespace fs = std::filesystem;

std::optional<fs::path> web_extension_folder() {
  std::error_code ec;
  if constexpr (build_settings::kDevelopment) {
    // Programs elsewhere in a development build tree (benchmarks) name the build's folder.
    if (const char* dir = std::getenv("QUENDRA_DEV_WEB_EXTENSION_DIR"); dir && *dir) {
      // The error_code overload reports failure as false instead of throwing, so a stale folder
      // falls through to the lookup beside the program.
      if (fs::is_regular_file(fs::path(dir) / QUENDRA_WEB_EXTENSION_FILE, ec)) return fs::path(dir);
    }
  }
  // The link names the running binary itself, so the result doesn't depend on the working
  // directory or argv[0].
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path here = program.parent_path();
  for (const fs::path& folder : {here / QUENDRA_WEB_EXTENSION_BUILD_DIR, here / QUENDRA_WEB_EXTENSION_INSTALL_DIR}) {
    // Normalising folds ".." by text alone: /usr/bin/../lib/x becomes /usr/lib/x.
    if (fs::is_regular_file(folder / QUENDRA_WEB_EXTENSION_FILE, ec)) return folder.lexically_normal();
  }
  return std::nullopt;
}

Result<void> load_web_extension(const AppCore& core) {
  const auto folder = web_extension_folder();
  if (!folder) {
    return err(std::string("the page bridge (") + QUENDRA_WEB_EXTENSION_FILE + ") is missing beside the program");
  }
  // Local content is the front-end address; remote pages are admitted by the patterns of grants.
  std::set<std::string> patterns;
  {
    PermissionState& perms = *core.context.permissions;
    std::lock_guard<std::mutex> g(perms.lock);
    for (const UrlPattern& pattern : remote_page_patterns(perms.tables)) patterns.insert(pattern.text());
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& p : patterns) g_variant_builder_add(&list, "s", p.c_str());
  GVariant* data = g_variant_new(bridge_protocol::kInitType, core.context.start_url().text.c_str(), &list);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, data);
  return {};
}

}  // namespace framework
