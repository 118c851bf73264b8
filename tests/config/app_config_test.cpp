#include "config/app_config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/permissions.h"
#include "config/window_icon.h"
#include "src/dispatcher.h"

namespace {

// The two adjacent literals join into one string with nothing between them; the updater section
// must carry it unchanged.
constexpr const char* kPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkU2OTYwRjE4OTY3MEY4RApSV1NORDJlSjhXQnB2dnM5enhvdUo0RzJoNGd6"
    "aUc5UmQrRTBqcnBUZVRkSDhPWWNyR1FLM21OVQo=";

config::BuildInputs inputs(bool development = false) {
  config::BuildInputs in;
  in.frontend_host = "app.example.pt";
  in.update_host = "releases.example.pt";
  in.updater_pubkey = kPubkey;
  in.case_law_host = "caselaw.example.pt";
  in.development = development;
  return in;
}

TEST(BuildContext, IdentityWindowAddressesPackagingAndPackage) {
  auto built = config::build_context(inputs());
  // ASSERT rather than EXPECT, because the references below are bound into the result and must not
  // be taken from a failed build.
  ASSERT_TRUE(built) << built.error();
  const framework::AppContext& ctx = *built;
  const framework::AppConfiguration& c = ctx.configuration;

  EXPECT_EQ(c.product_name, "Quendra");
  EXPECT_EQ(c.version, "0.4.5");
  EXPECT_EQ(c.identifier, "tech.ostvik.quendra");

  ASSERT_EQ(c.windows.size(), 1u);
  const framework::WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quendra");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.devtools);
  // Everything else keeps the framework's defaults.
  const framework::WindowConfig defaults;
  EXPECT_EQ(w.resizable, defaults.resizable);
  EXPECT_EQ(w.decorations, defaults.decorations);

  // A release build opens the front-end address itself, never "index.html" and never the
  // development server.
  EXPECT_EQ(c.frontend_url.text, "https://app.example.pt/");
  EXPECT_EQ(c.frontend_url.host, "app.example.pt");
  EXPECT_EQ(c.development_url.text, "http://localhost:3001/");
  EXPECT_FALSE(c.development);
  EXPECT_EQ(ctx.start_url().text, "https://app.example.pt/");

  EXPECT_TRUE(c.packaging_active);
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));

  // One plug-in section, the updater's, with exactly its endpoint and key.
  ASSERT_EQ(c.plugins.size(), 1u);
  const framework::Json& updater = c.plugins.at("updater");
  EXPECT_EQ(updater, (framework::Json{{"endpoints", {"https://releases.example.pt/releases/latest.json"}},
                                      {"pubkey", kPubkey}}));
  // The comparison above holds whatever kPubkey contains, so the length pins the constant itself,
  // for example when a piece is lost where its two literals join.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);

  EXPECT_EQ(ctx.package.name, "Quendra");
  EXPECT_EQ(ctx.package.version, "0.4.5");
  // The three numbers are the parts of the version text, so a new version has to be entered in
  // both forms.
  EXPECT_EQ(ctx.package.major, 0);
  EXPECT_EQ(ctx.package.minor, 4);
  EXPECT_EQ(ctx.package.patch, 5);
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_EQ(ctx.package.short_name, "app");
  EXPECT_FALSE(ctx.package.description.empty());

  EXPECT_FALSE(ctx.application_icon);
  EXPECT_TRUE(ctx.embedded_files.empty());
  EXPECT_FALSE(ctx.page_scripts);

  ASSERT_TRUE(ctx.permissions);
  // Only totals are checked here; the rows behind them are compared one by one in the permission
  // tests.
  EXPECT_EQ(ctx.permissions->catalogues.size(), 20u);
  EXPECT_TRUE(ctx.permissions->tables.denied.empty());
  EXPECT_TRUE(ctx.permissions->tables.app_manifest_present);
}

TEST(BuildContext, WindowIconIsThirtyTwoSquareOpaqueRgbaUsedInPlace) {
  auto a = config::build_context(inputs());
  auto b = config::build_context(inputs());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->window_icon);
  const framework::RawIcon& icon = *a->window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_NE(icon.rgba, nullptr);
  // 32 * 32 pixels of 4 bytes make 4096. sizeof gives this only while kWindowIconRgba is declared
  // as an array with its size known, not as a pointer.
  EXPECT_EQ(sizeof(config::kWindowIconRgba), 4096u);
  int transparent = 0;
  // Alpha is the fourth byte of a pixel: index 3 for the first, 1023 * 4 + 3 = 4095 for the last.
  // Each comparison adds 0 or 1, so the sum counts the pixels that are not fully opaque.
  for (int i = 0; i < 32 * 32; ++i) transparent += icon.rgba[i * 4 + 3] != 255;
  EXPECT_EQ(transparent, 0);
  // Referred to in place: both contexts point at the same compiled-in pixels.
  EXPECT_EQ(icon.rgba, b->window_icon->rgba);
  EXPECT_EQ(icon.rgba, config::kWindowIconRgba);
}

TEST(BuildContext, DevelopmentBuildOpensTheDevelopmentServer) {
  auto built = config::build_context(inputs(true));
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->configuration.development);
  EXPECT_EQ(built->start_url().text, "http://localhost:3001/");
  // The front-end address and the remote patterns stay those of the web application.
  EXPECT_EQ(built->configuration.frontend_url.text, "https://app.example.pt/");
  const auto& grants = built->permissions->tables.allowed.at("zavuzu_sync");
  ASSERT_EQ(grants.size(), 5u);
  // Grant 0 is the one for local content, so index 1 is the first remote pattern.
  EXPECT_EQ(grants[1].origin.remote->text(), "https://app.example.pt");
}

TEST(BuildContext, OnlyADevelopmentBuildAdmitsTheDevelopmentServer) {
  // Whatever listens on the development port of a user's machine (any local user can bind it) must
  // get nothing from a release build.
  for (const bool development : {false, true}) {
    SCOPED_TRACE(development ? "development" : "release");
    auto built = config::build_context(inputs(development));
    ASSERT_TRUE(built) << built.error();
    std::size_t development_rows = 0;
    for (const auto& [key, grants] : built->permissions->tables.allowed) {
      for (const auto& grant : grants) {
        if (grant.origin.remote && grant.origin.remote->text().find("localhost") != std::string::npos) ++development_rows;
      }
    }
    if (development) {
      EXPECT_GT(development_rows, 0u);
    } else {
      EXPECT_EQ(development_rows, 0u);
      EXPECT_EQ(built->permissions->tables.allowed.at("zavuzu_sync").size(), 3u);
    }
  }
}

TEST(BuildContext, AHostThatDoesNotCompileFailsTheBuild) {
  // An empty host, a host with a space in it and a port that is not a number.
  for (const char* host : {"", "app example.pt", "app.example.pt:port"}) {
    config::BuildInputs in = inputs();
    in.frontend_host = host;
    auto built = config::build_context(in);
    EXPECT_FALSE(built) << "built with front-end host \"" << host << "\"";
  }
}

TEST(BuildContext, EveryDispatcherCommandIsGrantedAndNothingElseBare) {
  // The permission manifest and the dispatcher's name table must name the same 30 commands: a
  // command without a grant could never be called, a grant without a command would answer
  // "not found".
  auto built = config::build_context(inputs());
  ASSERT_TRUE(built) << built.error();
  std::set<std::string> dispatched;
  for (const auto& spec : app::command_table()) dispatched.insert(std::string(spec.name));
  std::set<std::string> granted;
  for (const auto& [key, grants] : built->permissions->tables.allowed)
    if (key.rfind("plugin:", 0) != 0) granted.insert(key);
  // A set drops repeated names, so this counts distinct commands and not table entries.
  EXPECT_EQ(dispatched.size(), 30u);
  EXPECT_EQ(granted, dispatched);
}

}  // namespace
