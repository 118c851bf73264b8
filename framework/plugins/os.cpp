#include "framework/plugins/os.h"

namespace framework::plugins {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "os"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_os_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::plugins
