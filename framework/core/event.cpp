#include "framework/core/event.h"

namespace framework::core {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "event"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::core
