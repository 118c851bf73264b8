#include "framework/plugins/fs.h"

namespace framework::plugins {
namespace {

class StubPlugin final : public Plugin {
 public:
  std::string name() const override { return "fs"; }
  bool handle(InvokeCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<StubPlugin>(); }

}  // namespace framework::plugins
