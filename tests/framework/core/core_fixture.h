#pragma once
// Shared set-up of the core plug-in tests: a temporary home with its XDG folders, a headless
// application whose "fs" global scope admits the application cache folder, and a way to call a
// plug-in and wait for its answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/headless_app_fixture.h"

namespace core_test {

namespace fs = std::filesystem;
using framework::Json;
using test_support::Answer;

/// A temporary home and a headless application over it; removed afterwards.
class CoreFixture : public test_support::HeadlessAppTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("quendra-core"));
    cache_ = home_ / ".cache" / "tech.ostvik.quendra";
    fs::create_directories(cache_);

    framework::AppContext ctx;
    ctx.configuration.identifier = "tech.ostvik.quendra";
    ctx.permissions = std::make_shared<framework::PermissionState>();
    ctx.permissions->tables.global_scopes["fs"].allow = {Json{{"path", "$APPCACHE"}}, Json{{"path", "$APPCACHE/*"}}};
    start_app(std::move(ctx));
  }

  /// Calls `command` of `plugin` with one grant without a scope and waits for the answer.
  Answer call(framework::Plugin& plugin, const std::string& command, Json args = Json::object(),
              std::optional<std::vector<std::uint8_t>> body = std::nullopt) {
    return test_support::call_plugin(app_, plugin, command, std::move(args), {framework::CommandGrant{}},
                                     std::move(body));
  }

  fs::path cache_;
};

}  // namespace core_test
