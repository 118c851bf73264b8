#pragma once
// Set-up shared by the tests of the two portal runs: a headless application over a temporary home
// with the portal state on the fake portal, the bound commands, and the secret store in a session
// keyring of the test's own.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/secret_store/secret_store.h"
#include "src/command_handlers.h"
#include "src/zavuzu/commands.h"
#include "src/zavuzu/secrets.h"
#include "src/zavuzu/state.h"
#include "tests/support/headless_app_fixture.h"
#include "tests/support/session_keyring.h"
#include "tests/zavuzu/fake_portal.h"

namespace test_support {

/// A headless application whose ZavuzuState talks to the fake portal.
class PortalRunTest : public HeadlessAppTest {
 protected:
  void SetUp() override {
    wipe();
    make_home("quendra-zavuzu-run");
    framework::AppContext ctx;
    ctx.configuration.identifier = "tech.ostvik.quendra";
    // Like start_app, but an event that refuse_ picks is refused as an undeliverable one would be.
    app_ = framework::make_headless_app(std::move(ctx), [this](std::string_view event, const Json& payload) {
      if (refuse_ && refuse_(payload)) throw std::runtime_error("the page is gone");
      std::lock_guard<std::mutex> g(events_lock_);
      events_.push_back({std::string(event), payload});
      events_cv_.notify_all();
    });
    auto c = zavuzu::ZavuzuClient::create(portal_.base());
    state_ = std::make_shared<zavuzu::ZavuzuState>(std::move(std::get<zavuzu::ZavuzuClient>(c)));
    framework::register_state(app_, std::type_index(typeid(zavuzu::ZavuzuState)), state_);
    zavuzu::commands::install(handlers_);
  }
  void TearDown() override {
    wipe();
    HeadlessAppTest::TearDown();
  }
  static void wipe() {
    (void)platform::secret_store::remove(zavuzu::secrets::kService, "credentials");
    (void)platform::secret_store::remove(zavuzu::secrets::kService, "preferences");
  }
  /// Stores the login the fake portal accepts.
  void store_good_login() { ASSERT_TRUE(zavuzu::secrets::save({"ana.sequeira", "s3gredo"}).ok()); }

  /// Calls a bound command on this thread, as the dispatcher's task would: "null" or "error: ...".
  std::string call(const std::string& command, std::vector<app::ArgValue> args = {}) {
    const app::Handler* h = handlers_.find(command);
    if (!h) return "error: not bound";
    app::Outcome o = (*h)(app_, app::Args(std::move(args)));
    return o.ok() ? o->dump() : "error: " + o.error();
  }
  /// The payloads of every event named `name`, compact JSON, in order.
  std::vector<std::string> payloads(const std::string& name) {
    std::lock_guard<std::mutex> g(events_lock_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p.dump());
    return out;
  }
  /// The "type" of every event named `name`, in order.
  std::vector<std::string> types(const std::string& name) {
    std::lock_guard<std::mutex> g(events_lock_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p.value("type", std::string("?")));
    return out;
  }
  /// Requests to `path` (without its query) so far.
  int requests_to(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : portal_.requests())
      n += r.method == method && r.path.substr(0, r.path.find('?')) == path;
    return n;
  }
  fs::path cache_dir() const { return home_ / ".cache" / "tech.ostvik.quendra"; }

  std::function<bool(const Json&)> refuse_;  ///< set before a run; called on the emitting thread
  FakePortal portal_;
  std::shared_ptr<zavuzu::ZavuzuState> state_;
  app::CommandHandlers handlers_;
};

}  // namespace test_support
