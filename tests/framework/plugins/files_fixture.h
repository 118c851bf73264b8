#pragma once
// Shared set-up of the file, opener and store plug-in tests: a temporary home with its XDG folders,
// a headless application over it, the application's scope tables, and a way to call a plug-in and
// wait for its answer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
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

namespace files_test {

namespace fs = std::filesystem;
using framework::CommandGrant;
using framework::Json;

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
class FilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quendra-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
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
    app_ = framework::make_headless_app(std::move(ctx), [this](std::string_view event, const Json& payload) {
      std::lock_guard<std::mutex> g(events_lock_);
      events_.push_back({std::string(event), payload});
      events_cv_.notify_all();
    });
  }

  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  /// The answer of one call: a value, bytes or an error text.
  struct Answer {
    framework::Reply::Kind kind = framework::Reply::Kind::Value;
    Json value;
    std::vector<std::uint8_t> bytes;
    std::string error;
    bool ok() const { return kind != framework::Reply::Kind::Error; }
  };

  /// Calls `command` of `plugin` with JSON args (or a byte body) and waits up to 10 s for the answer.
  Answer call(framework::Plugin& plugin, const std::string& command, Json args,
              std::vector<CommandGrant> grants = {grant()},
              std::optional<std::vector<std::uint8_t>> body = std::nullopt) {
    auto promise = std::make_shared<std::promise<framework::Reply>>();
    auto future = promise->get_future();
    framework::InvokeCall c;
    c.key = "plugin:" + plugin.name() + "|" + command;
    c.command = command;
    c.args = std::move(args);
    c.body = std::move(body);
    c.grants = std::move(grants);
    c.app = app_;
    c.window_label = "main";
    c.webview_label = "main";
    c.origin.local = true;
    c.responder = framework::Responder([promise](framework::Reply r) { promise->set_value(std::move(r)); });
    if (!plugin.handle(c)) {
      Answer a;
      a.kind = framework::Reply::Kind::Error;
      a.error = "Command " + command + " not found";
      return a;
    }
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << command << " gave no answer within 10 s";
      Answer a;
      a.kind = framework::Reply::Kind::Error;
      a.error = "timeout";
      return a;
    }
    framework::Reply r = future.get();
    Answer a;
    a.kind = r.kind;
    a.value = std::move(r.value);
    a.bytes = std::move(r.bytes);
    a.error = std::move(r.error);
    return a;
  }

  /// Waits up to `timeout` for an event named `name` whose payload satisfies `pred`.
  template <class Pred>
  std::optional<Json> wait_event(const std::string& name, Pred pred,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(events_lock_);
    std::optional<Json> found;
    events_cv_.wait_for(g, timeout, [&] {
      for (const auto& [n, p] : events_)
        if (n == name && pred(p)) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }

  static void write(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_, home_, cache_, data_;
  framework::AppHandle app_;
  std::mutex events_lock_;
  std::condition_variable events_cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace files_test
