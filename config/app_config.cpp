#include "config/app_config.h"

#include <build_settings.h>

#include <charconv>

#include "config/permissions.h"
#include "config/window_icon.h"
#include "platform/url/url.h"

namespace config {
namespace {

/// Parses "major.minor.patch" with no pre-release or build part.
bool parse_version(std::string_view text, framework::PackageInfo& out) {
  // The numbers are collected here first, so a text that is refused halfway leaves `out`
  // untouched.
  int parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // An empty part or one too large for int sets ec. from_chars also reads a minus sign, so a
    // part such as -1 parses and has to be refused by its value.
    if (ec != std::errc() || next == p || parts[i] < 0) return false;
    // "0" is one character long and passes; "01" is two characters starting with 0 and is refused.
    if (next - p > 1 && *p == '0') return false;  // no leading zeros
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  // Parsing stops at the first character that is not a digit, so "1.2.3-beta" leaves "-beta" over
  // and is refused here.
  if (p != end) return false;
  out.major = parts[0];
  out.minor = parts[1];
  out.patch = parts[2];
  out.version = std::string(text);
  return true;
}

}  // namespace

// The text fields are views and copy nothing, so the text they refer to must outlive every use of
// the result.
BuildInputs compiled_inputs() {
  BuildInputs in;
  in.frontend_host = build_settings::kFrontendHost;
  in.update_host = build_settings::kUpdateHost;
  in.updater_pubkey = build_settings::kUpdaterPubkey;
  in.case_law_host = build_settings::kCaseLawHost;
  in.development = build_settings::kDevelopment;
  return in;
}

base::Result<framework::AppContext> build_context(const BuildInputs& inputs) {
  framework::AppContext ctx;
  framework::AppConfiguration& c = ctx.configuration;
  c.product_name = "Quendra";
  c.version = build_settings::kVersion;
  c.identifier = "tech.ostvik.quendra";

  framework::WindowConfig window;
  window.label = "main";
  window.title = "Quendra";
  window.url = "index.html";
  window.width = 1440;
  window.height = 900;
  window.drag_drop_enabled = false;
  window.devtools = false;
  c.windows.push_back(window);

  auto dev = platform::url::parse("http://localhost:3001/", platform::url::Reading::decision);
  if (!dev) return base::err("invalid development address");
  c.development_url = *dev;
  const std::string frontend_text = "https://" + std::string(inputs.frontend_host) + "/";
  auto frontend = platform::url::parse(frontend_text, platform::url::Reading::decision);
  if (!frontend || frontend->host.empty()) return base::err("invalid front-end address: " + frontend_text);
  c.frontend_url = *frontend;
  c.development = inputs.development;

  c.packaging_active = true;
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

  framework::Json updater = framework::Json::object();
  updater["endpoints"] = framework::Json::array({"https://" + std::string(inputs.update_host) + "/releases/latest.json"});
  updater["pubkey"] = std::string(inputs.updater_pubkey);
  c.plugins["updater"] = updater;

  ctx.package.name = "Quendra";
  if (!parse_version(c.version, ctx.package)) return base::err("invalid version: " + c.version);
  ctx.package.authors = "you";
  ctx.package.description = "Quendra desktop: the practice's web application with native abilities";
  ctx.package.short_name = "app";

  ctx.window_icon = framework::RawIcon{kWindowIconRgba, kWindowIconSize, kWindowIconSize};

  auto permissions = build_permission_state(inputs.frontend_host, inputs.case_law_host,
                                            inputs.development ? Build::development : Build::release);
  if (!permissions) return base::err(permissions.error());
  ctx.permissions = std::move(*permissions);
  return ctx;
}

}  // namespace config
