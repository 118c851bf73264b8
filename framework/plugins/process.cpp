/*
 * Answers the page's `exit` and `restart` calls by settling the call first and then asking the
 * application to end or start again. It declines other commands with false, which tells the caller
 * that the call is still unanswered.
 */
#include "framework/plugins/process.h"

#include "framework/arguments.h"

namespace framework::plugins {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }

  bool handle(InvokeCall& call) override {
    if (call.command == "exit") {
      auto code = Arguments(call).optional_integer<std::int32_t>("code");
      if (!code) {
        call.responder.reject(code.error());
        return true;
      }
      // Answered first: the page may not hear anything once the loop has ended.
      call.responder.resolve(nullptr);
      // A call without `code` exits with 0.
      call.app.exit(code->value_or(0));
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
