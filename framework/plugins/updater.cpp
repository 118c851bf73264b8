#include "framework/plugins/updater.h"

namespace framework::plugins {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::plugins
