/*
 * Carries a page call from its command name to an answer. The name selects a row of a static
 * table, the row's argument list drives the reading of the JSON value, and the resulting values go
 * to the handler bound under the same name. Handlers receive those values by position, so the
 * order within a row is part of the contract with them. Rows marked for the main thread are
 * answered before the dispatcher returns, while the others move into a spawned task together with
 * the call.
 */
#include "src/dispatcher.h"

#include "framework/arguments.h"
#include "framework/json_reader.h"

namespace app {
namespace {

using framework::Json;

constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ArgSpec opt_text(std::string_view key) { return {key, ArgKind::OptionalText}; }

/// Reads one argument by kind.
base::Result<ArgValue> read_arg(const framework::Arguments& args, const ArgSpec& spec) {
  // Taking the result by value lets its payload be moved into the variant; an error passes on with
  // its text unchanged.
  auto as_value = [](auto r) -> base::Result<ArgValue> {
    if (!r) return base::err(r.error());
    return ArgValue(std::move(*r));
  };
  switch (spec.kind) {
    case ArgKind::Text: return as_value(args.text(spec.key));
    case ArgKind::OptionalText: {
      auto t = args.optional_text(spec.key);
      if (!t) return base::err(t.error());
      // The read succeeded but there is no text: monostate lets a handler tell this from an empty
      // string, which arrives as text.
      if (!*t) return ArgValue(std::monostate{});
      return ArgValue(std::move(**t));
    }
    case ArgKind::Flag: return as_value(args.flag(spec.key));
    case ArgKind::Integer: return as_value(args.integer<std::int64_t>(spec.key));
    case ArgKind::TextList: return as_value(args.text_list(spec.key));
    case ArgKind::PairList: return as_value(args.pair_list(spec.key));
    case ArgKind::Record: {
      // A record arrives as an object or as the array of its members in order; its own reader,
      // bound with the command, checks the members and reports them under this argument's key.
      auto v = args.required(spec.key);
      if (!v) return base::err(v.error());
      // Scalars and null stop here. With options given as 5, the error names "struct SyncOptions"
      // as the expected type.
      if (!(*v)->is_object() && !(*v)->is_array()) {
        return args.fail(spec.key, framework::json_reader::invalid_type(**v, "struct " + std::string(spec.record_name)));
      }
      return ArgValue(**v);
    }
  }
  // Each enumerator returns inside the switch, so only a kind value outside the enum gets here.
  return base::err("unknown argument kind");
}

}  // namespace

// The table is built on the first call and lives until the program ends, so pointers to its rows
// can be handed to tasks. An argument's place in its row is the index its handler uses:
// set_file_readonly reads path as 0 and readonly as 1, so reordering a row means changing the
// handler too.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"zavuzu_get_status", false, {}},
      {"zavuzu_save_credentials", false, {text("username"), text("password")}},
      {"zavuzu_clear_credentials", false, {}},
      {"zavuzu_save_preferences", false, {{"fetchUnread", ArgKind::Flag}}},
      {"zavuzu_test_connection", false, {}},
      {"zavuzu_sync", false, {{"options", ArgKind::Record, "SyncOptions"}}},
      {"zavuzu_import_active_processes", false, {}},
      {"email_list_accounts", false, {}},
      {"email_set_interval", false, {text("accountId"), {"seconds", ArgKind::Integer}}},
      {"email_sync_due", false, {text("accountId")}},
      {"email_sync", false, {text("accountId")}},
      {"email_list_messages", false, {text("accountId"), opt_text("folder")}},
      {"email_get_message", false, {text("accountId"), text("providerMessageId")}},
      {"email_list_attachments", false, {text("accountId"), text("providerMessageId")}},
      {"email_read_attachment", false, {text("accountId"), text("providerMessageId"), {"ordinal", ArgKind::Integer}}},
      {"email_is_ingested", false, {text("accountId"), text("providerMessageId")}},
      {"email_mark_ingested", false, {text("accountId"), text("providerMessageId")}},
      {"email_get_classification", false, {text("accountId"), text("contentKey")}},
      {"email_put_classification", false, {text("accountId"), text("contentKey"), text("snapshotKey"), text("resultJson")}},
      {"email_list_suggestions", false, {text("accountId")}},
      {"email_put_suggestions", false, {text("accountId"), text("providerMessageId"), {"suggestions", ArgKind::PairList}}},
      {"email_disconnect", false, {text("accountId")}},
      {"email_mailbox_settings", false, {text("accountId")}},
      {"email_list_mailbox_folders", false, {text("accountId")}},
      {"email_probe_imap", false, {text("address"), text("host"), text("username"), text("password"), opt_text("accountId")}},
      {"email_test_mailbox", false, {text("accountId")}},
      {"email_begin_graph", false, {}},
      {"email_cancel_pending", false, {text("pendingId")}},
      {"email_commit_mailbox", true,
       {opt_text("accountId"), opt_text("pendingId"), text("provider"), text("address"), text("host"), text("username"),
        text("password"), opt_text("syncSince"), {"folderIds", ArgKind::TextList}}},
      {"set_file_readonly", true, {text("path"), {"readonly", ArgKind::Flag}}},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// On success the result holds exactly one value per entry of spec.args, at the same index; an
// absent optional text still fills its slot, so later indexes do not shift.
base::Result<Args> read_args(const CommandSpec& spec, const Json& value, bool has_body) {
  const framework::Arguments args(std::string(spec.name), value, has_body);
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    auto read = read_arg(args, arg);
    if (!read) return base::err(read.error());
    values.push_back(std::move(*read));
  }
  return Args(std::move(values));
}

void run_command(const CommandSpec& spec, const CommandHandlers& handlers, framework::InvokeCall& call) {
  // Arguments are read before the handler is looked up, so a malformed call reports its argument
  // error even when the command has no handler.
  auto args = read_args(spec, call.args, call.body.has_value());
  if (!args) {
    call.responder.reject(args.error());
    return;
  }
  const Handler* handler = handlers.find(spec.name);
  if (!handler) {
    call.responder.reject(std::string(spec.name) + " is not available in this build");
    return;
  }
  // Only a starting value: either the handler's result or the catch block replaces it.
  Outcome outcome = base::err("command failed");
  try {
    outcome = (*handler)(call.app, *args);
  } catch (const std::exception& e) {
    // A command that throws still answers; the lock it held is released by its guard.
    outcome = base::err(std::string(spec.name) + " failed: " + e.what());
  }
  if (outcome) {
    call.responder.resolve(std::move(*outcome));
  } else {
    call.responder.reject(outcome.error());
  }
}

bool Dispatcher::operator()(framework::InvokeCall& call) const {
  const CommandSpec* spec = find_command(call.command);
  if (!spec) return false;
  // Runs on the calling thread, which stays occupied until the handler is done.
  if (spec->main_thread) {
    run_command(*spec, *handlers_, call);
    return true;
  }
  // Tasks read their own arguments: the main thread only matches the name and starts the task.
  auto handlers = handlers_;
  // The call is moved into the task, so the caller must not use it after true comes back. The
  // lambda is mutable because run_command answers through a non-const call.
  call.app.spawn([spec, handlers, call = std::move(call)]() mutable { run_command(*spec, *handlers, call); });
  return true;
}

}  // namespace app
