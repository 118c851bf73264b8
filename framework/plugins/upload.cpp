#include "framework/plugins/upload.h"

namespace framework::plugins {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "upload"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_upload_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::plugins
