#include "framework/plugins/dialog.h"

namespace framework::plugins {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::plugins
