#include "framework/core/window.h"

namespace framework::core {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::core
