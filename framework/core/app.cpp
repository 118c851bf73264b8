#include "framework/core/app.h"

#include <atomic>

namespace framework::core {
namespace {

/// The framework's own version, reported by the framework-version query.
constexpr const char* kFrameworkVersion = "1.0.0";

class AppPlugin final : public Plugin {
 public:
  std::string name() const override { return "app"; }

  bool handle(InvokeCall& call) override {
    const AppContext& ctx = call.app.context();
    const std::string& c = call.command;
    if (c == "version") return call.responder.resolve(ctx.package.version), true;
    if (c == "name") return call.responder.resolve(ctx.package.name), true;
    if (c == "framework_version") return call.responder.resolve(kFrameworkVersion), true;
    if (c == "identifier") return call.responder.resolve(ctx.configuration.identifier), true;
    if (c == "bundle_type") return call.responder.resolve(nullptr), true;  // not run from an installed bundle
    if (c == "supports_multiple_windows") return call.responder.resolve(true), true;
    if (c == "register_listener") {
      // Application-level listeners (the platform's back button and the like) never fire on this
      // desktop; the registration is accepted so the page's code runs unchanged.
      call.responder.resolve(next_listener_++);
      return true;
    }
    if (c == "remove_listener") return call.responder.resolve(nullptr), true;
    return false;
  }

 private:
  std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace

std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace framework::core
