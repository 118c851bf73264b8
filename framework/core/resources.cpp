/*
 * Handles the single command "close": it reads the id, closes that entry in the app's resource
 * table and answers null, or the error text on failure.
 */
#include "framework/core/resources.h"

#include "framework/arguments.h"
#include "framework/resource_table.h"

namespace framework::core {
namespace {

class ResourcesPlugin final : public Plugin {
 public:
  std::string name() const override { return "resources"; }

  bool handle(InvokeCall& call) override {
    if (call.command != "close") return false;
    auto rid = Arguments(call).resource_id("rid");
    // A bad id still returns true, since the command was recognised and has been answered.
    if (!rid) {
      call.responder.reject(rid.error());
      return true;
    }
    auto closed = resources(call.app).close(*rid);
    if (!closed) call.responder.reject(closed.error());
    else call.responder.resolve(nullptr);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace framework::core
