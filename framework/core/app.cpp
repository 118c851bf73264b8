#include "framework/core/app.h"

namespace framework::core {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "app"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::core
