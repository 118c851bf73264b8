#pragma once
// Shared set-up of the core plug-in tests: a temporary home with its XDG folders, a headless
// application whose "fs" global scope admits the application cache folder, and a way to call a
// plug-in and wait for its answer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/permissions.h"
#include "framework/plugin.h"

namespace core_test {

namespace fs = std::filesystem;
using framework::Json;

/// The answer of one call.
struct Answer {
  framework::Reply::Kind kind = framework::Reply::Kind::Value;
  Json value;
  std::vector<std::uint8_t> bytes;
  std::string error;
  bool ok() const { return kind != framework::Reply::Kind::Error; }
};

/// Calls `command` of `plugin` as the main window's page would and waits up to 10 s.
inline Answer call_plugin(const framework::AppHandle& app, framework::Plugin& plugin, const std::string& command,
                          Json args, std::optional<std::vector<std::uint8_t>> body = std::nullopt) {
  auto promise = std::make_shared<std::promise<framework::Reply>>();
  auto future = promise->get_future();
  framework::InvokeCall c;
  c.key = "plugin:" + plugin.name() + "|" + command;
  c.command = command;
  c.args = std::move(args);
  c.body = std::move(body);
  c.grants = {framework::CommandGrant{}};
  c.app = app;
  c.window_label = "main";
  c.webview_label = "main";
  c.origin.local = true;
  c.responder = framework::Responder([promise](framework::Reply r) { promise->set_value(std::move(r)); });
  Answer a;
  if (!plugin.handle(c)) {
    a.kind = framework::Reply::Kind::Error;
    a.error = "Command " + command + " not found";
    return a;
  }
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << command << " gave no answer within 10 s";
    a.kind = framework::Reply::Kind::Error;
    a.error = "timeout";
    return a;
  }
  framework::Reply r = future.get();
  a.kind = r.kind;
  a.value = std::move(r.value);
  a.bytes = std::move(r.bytes);
  a.error = std::move(r.error);
  return a;
}

/// A temporary home and a headless application over it; removed afterwards.
class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quendra-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    cache_ = home_ / ".cache" / "tech.ostvik.quendra";
    fs::create_directories(cache_);

    framework::AppContext ctx;
    ctx.configuration.identifier = "tech.ostvik.quendra";
    ctx.permissions = std::make_shared<framework::PermissionState>();
    ctx.permissions->tables.global_scopes["fs"].allow = {Json{{"path", "$APPCACHE"}}, Json{{"path", "$APPCACHE/*"}}};
    app_ = framework::make_headless_app(std::move(ctx), [this](std::string_view event, const Json& payload) {
      std::lock_guard<std::mutex> g(events_lock_);
      events_.push_back({std::string(event), payload});
    });
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Answer call(framework::Plugin& plugin, const std::string& command, Json args = Json::object(),
              std::optional<std::vector<std::uint8_t>> body = std::nullopt) {
    return call_plugin(app_, plugin, command, std::move(args), std::move(body));
  }

  static void write(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
  }

  fs::path root_, home_, cache_;
  framework::AppHandle app_;
  std::mutex events_lock_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace core_test
