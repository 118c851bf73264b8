#include "framework/core/resources.h"

#include "framework/resource_table.h"

namespace framework::core {
namespace {

class ResourcesPlugin final : public Plugin {
 public:
  std::string name() const override { return "resources"; }

  bool handle(InvokeCall& call) override {
    if (call.command != "close") return false;
    const Json& a = call.args;
    if (!a.is_object() || !a.contains("rid")) {
      call.responder.reject("invalid args `rid` for command `close`: command close missing required key rid");
      return true;
    }
    auto rid = resource_id_from_json(a["rid"]);
    if (!rid) {
      call.responder.reject("invalid args `rid` for command `close`: " + rid.error());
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
