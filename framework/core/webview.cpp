#include "framework/core/webview.h"

namespace framework::core {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "webview"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_webview_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::core
