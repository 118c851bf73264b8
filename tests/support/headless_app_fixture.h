#pragma once
// Set-up shared by the plug-in tests: a temporary home whose XDG folders the environment points at,
// a headless application over it that records the events it emits, and a way to call a plug-in as
// the main window's page would and wait for its answer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app_handle.h"
#include "framework/permissions.h"
#include "framework/plugin.h"

namespace test_support {

namespace fs = std::filesystem;
using framework::Json;

/// The answer of one plug-in call: a value, bytes or an error text.
struct Answer {
  framework::Reply::Kind kind = framework::Reply::Kind::Value;
  Json value;
  std::vector<std::uint8_t> bytes;
  std::string error;
  bool ok() const { return kind != framework::Reply::Kind::Error; }
};

/// Calls `command` of `plugin` from the main window's local page with `grants` and waits up to 10 s.
inline Answer call_plugin(const framework::AppHandle& app, framework::Plugin& plugin, const std::string& command,
                          Json args, std::vector<framework::CommandGrant> grants,
                          std::optional<std::vector<std::uint8_t>> body = std::nullopt) {
  auto promise = std::make_shared<std::promise<framework::Reply>>();
  auto future = promise->get_future();
  framework::InvokeCall c;
  c.key = "plugin:" + plugin.name() + "|" + command;
  c.command = command;
  c.args = std::move(args);
  c.body = std::move(body);
  c.grants = std::move(grants);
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

/// A test with a temporary home and a headless application over it; the folder is removed afterwards.
class HeadlessAppTest : public ::testing::Test {
 protected:
  /// Makes the temporary folder (named after `prefix`) and points HOME and the XDG folders into it.
  void make_home(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  }

  /// Starts the headless application over `ctx`; every event it emits is kept in events_.
  void start_app(framework::AppContext ctx) {
    app_ = framework::make_headless_app(std::move(ctx), [this](std::string_view event, const Json& payload) {
      std::lock_guard<std::mutex> g(events_lock_);
      events_.push_back({std::string(event), payload});
      events_cv_.notify_all();
    });
  }

  void TearDown() override {
    if (root_.empty()) return;
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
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

  fs::path root_, home_;
  framework::AppHandle app_;
  std::mutex events_lock_;
  std::condition_variable events_cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace test_support
