#pragma once
// The command dispatcher: the single entry of the page's application commands. It matches the name
// exactly, reads the arguments by key and kind, and runs the command as a task or, for the two
// synchronous commands, on the main thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.h"
#include "src/command_handlers.h"

namespace app {

/// How an argument is read.
enum class ArgKind { Text, OptionalText, Flag, Integer, TextList, PairList, Record };

/// One argument of a command: its key and kind.
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view record_name = {};  // the record type's name, for Record
};

/// One row of the command table.
struct CommandSpec {
  std::string_view name;
  bool main_thread;
  std::vector<ArgSpec> args;
};

/// The fixed table of the 30 application commands.
const std::vector<CommandSpec>& command_table();
/// The row of a command, matched byte for byte over the whole name; null when none.
const CommandSpec* find_command(std::string_view name);

/// Reads the arguments of `spec` from a call's JSON value (or its byte body), in table order;
/// the first failure gives the argument error text.
base::Result<Args> read_args(const CommandSpec& spec, const framework::Json& value, bool has_body);

/// The dispatcher installed as the framework's command handler.
class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<const CommandHandlers> handlers) : handlers_(std::move(handlers)) {}
  /// Consumes the call and returns true, or returns false (call untouched) for an unknown name.
  bool operator()(framework::InvokeCall& call) const;

 private:
  std::shared_ptr<const CommandHandlers> handlers_;
};

/// Reads, runs and answers one call of a known command on the current thread.
void run_command(const CommandSpec& spec, const CommandHandlers& handlers, framework::InvokeCall& call);

}  // namespace app
