#include "framework/plugins/store.h"

namespace framework::plugins {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "store"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::plugins
