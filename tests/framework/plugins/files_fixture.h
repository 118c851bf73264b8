#pragma once
// Shared set-up of the file, opener and store plug-in tests: a temporary home with its XDG folders,
// a headless application over it, the application's scope tables, and a way to call a plug-in and
// wait for its answer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/headless_app_fixture.h"

namespace files_test {

namespace fs = std::filesystem;
using framework::CommandGrant;
using framework::Json;
using test_support::Answer;

/// The scope tables of the application: command scopes 1 to 7, global scopes "fs" and "opener".
inline void fill_scope_tables(framework::PermissionTables& t, const std::string& case_law = "https://caselaw.test") {
  auto paths = [](std::initializer_list<const char*> ps) {
    std::vector<Json> out;
    for (const char* p : ps) out.push_back(Json{{"path", p}});
    return out;
  };
  const auto write_set = {"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*",
                          "$APPCACHE/zavuzu/*", "$APPCACHE/document_versions", "$APPCACHE/document_versions/*"};
  t.command_scopes[1].allow = {Json{{"url", case_law + "/*"}}};
  t.command_scopes[2].allow =
      paths({"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*", "$APPCACHE/document_versions",
             "$APPCACHE/document_versions/*", "$HOME/**/*", "$DOWNLOAD/**/*", "$DOCUMENT/**/*", "$DESKTOP/**/*"});
  t.command_scopes[3].allow = paths(write_set);
  t.command_scopes[4].allow = paths({"$APPCACHE/zavuzu/*"});
  t.command_scopes[5].allow = paths({"$APPCACHE/case_documents/*", "$APPCACHE/document_versions/*"});
  t.command_scopes[6].allow = paths({"$APPCACHE/case_documents/*"});
  t.command_scopes[7].allow = paths({"$APPCACHE/case_documents/*"});
  auto global = paths(write_set);
  for (auto& v : paths({"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                        "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}))
    global.push_back(v);
  t.global_scopes["fs"].allow = global;
  t.global_scopes["opener"].allow = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                                     Json{{"url", "https://*"}}};
}

/// One grant with an optional scope number (origin and labels play no part after the check).
inline CommandGrant grant(std::optional<std::uint64_t> scope = std::nullopt) {
  CommandGrant g;
  g.scope = scope;
  return g;
}

/// A temporary home with XDG folders and a headless application over it; removed afterwards.
class FilesFixture : public test_support::HeadlessAppTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("quendra-files"));
    fs::create_directories(home_);
    unsetenv("XDG_RUNTIME_DIR");
    cache_ = home_ / ".cache" / "tech.ostvik.quendra";
    data_ = home_ / ".local/share" / "tech.ostvik.quendra";
    for (const char* d : {"case_documents", "case_movement_attachments", "zavuzu", "document_versions"})
      fs::create_directories(cache_ / d);
    fs::create_directories(data_);
    fs::create_directories(home_ / "Documents");

    framework::AppContext ctx;
    ctx.configuration.identifier = "tech.ostvik.quendra";
    ctx.configuration.product_name = "Quendra";
    ctx.package.name = "Quendra";
    ctx.package.version = "0.4.5";
    ctx.permissions = std::make_shared<framework::PermissionState>();
    fill_scope_tables(ctx.permissions->tables);
    start_app(std::move(ctx));
  }

  /// Calls `command` of `plugin` with JSON args (or a byte body) and waits up to 10 s for the answer.
  Answer call(framework::Plugin& plugin, const std::string& command, Json args,
              std::vector<CommandGrant> grants = {grant()},
              std::optional<std::vector<std::uint8_t>> body = std::nullopt) {
    return test_support::call_plugin(app_, plugin, command, std::move(args), std::move(grants), std::move(body));
  }

  fs::path cache_, data_;
};

}  // namespace files_test
