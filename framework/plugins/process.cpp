#include "framework/plugins/process.h"

#include <limits>

namespace framework::plugins {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }

  bool handle(InvokeCall& call) override {
    if (call.command == "exit") {
      int code = 0;
      if (call.args.is_object()) {
        auto it = call.args.find("code");
        if (it != call.args.end() && !it->is_null()) {
          if (!it->is_number_integer() || it->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
              it->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
            call.responder.reject("invalid args `code` for command `exit`: expected a whole number (32 bits)");
            return true;
          }
          code = static_cast<int>(it->get<std::int64_t>());
        }
      }
      // Answered first: the page may not hear anything once the loop has ended.
      call.responder.resolve(nullptr);
      call.app.exit(code);
      return true;
    }
    if (call.command == "restart") {
      call.responder.resolve(nullptr);
      call.app.restart();
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace framework::plugins
