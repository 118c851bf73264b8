#include "framework/core/path.h"

namespace framework::core {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "path"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_path_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::core
