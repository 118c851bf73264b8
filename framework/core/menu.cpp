#include "framework/core/menu.h"

namespace framework::core {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "menu"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_menu_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::core
