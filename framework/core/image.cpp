#include "framework/core/image.h"

namespace framework::core {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "image"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_image_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::core
