#include "src/dispatcher.h"

#include <limits>

#include "framework/json_reader.h"

namespace app {
namespace {

using framework::Json;

constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ArgSpec opt_text(std::string_view key) { return {key, ArgKind::OptionalText}; }

using framework::json_reader::invalid_type;

/// Converts one present member by kind; an error text (the reader's description) on mismatch.
base::Result<ArgValue> convert(const ArgSpec& spec, const Json& v) {
  switch (spec.kind) {
    case ArgKind::Text:
      if (!v.is_string()) return base::err(invalid_type(v, "a string"));
      return ArgValue(v.get<std::string>());
    case ArgKind::OptionalText:
      if (v.is_null()) return ArgValue(std::monostate{});
      if (!v.is_string()) return base::err(invalid_type(v, "a string"));
      return ArgValue(v.get<std::string>());
    case ArgKind::Flag:
      if (!v.is_boolean()) return base::err(invalid_type(v, "a boolean"));
      return ArgValue(v.get<bool>());
    case ArgKind::Integer:
      if (v.is_number_integer() && !v.is_number_unsigned()) return ArgValue(v.get<std::int64_t>());
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return base::err("invalid value: integer `" + std::to_string(u) + "`, expected i64");
        }
        return ArgValue(static_cast<std::int64_t>(u));
      }
      return base::err(invalid_type(v, "i64"));
    case ArgKind::TextList: {
      if (!v.is_array()) return base::err(invalid_type(v, "a sequence"));
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) return base::err(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgKind::PairList: {
      if (!v.is_array()) return base::err(invalid_type(v, "a sequence"));
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& e : v) {
        if (!e.is_array()) return base::err(invalid_type(e, "a tuple of size 2"));
        if (e.size() != 2) return base::err(framework::json_reader::invalid_length(e.size(), "a tuple of size 2"));
        if (!e[0].is_string()) return base::err(invalid_type(e[0], "a string"));
        if (!e[1].is_string()) return base::err(invalid_type(e[1], "a string"));
        out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgKind::Record:
      // A record arrives as an object or as the array of its members in order; its own reader,
      // bound with the command, checks the members and reports them under this argument's key.
      if (!v.is_object() && !v.is_array()) return base::err(invalid_type(v, "struct " + std::string(spec.record_name)));
      return ArgValue(v);
  }
  return base::err("unknown argument kind");
}

std::string argument_error(std::string_view key, std::string_view name, const std::string& e) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + e;
}

}  // namespace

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

base::Result<Args> read_args(const CommandSpec& spec, const Json& value, bool has_body) {
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    const std::string name(spec.name);
    const std::string key(arg.key);
    if (has_body) {
      return base::err(argument_error(key, name,
                                           "command " + name + " expected a value for key " + key +
                                               " but the IPC call used a bytes payload"));
    }
    const Json* member = nullptr;
    if (value.is_object()) {
      auto it = value.find(key);
      if (it != value.end()) member = &*it;
    }
    if (!member) {
      if (arg.kind == ArgKind::OptionalText) {
        values.emplace_back(std::monostate{});
        continue;
      }
      return base::err(argument_error(key, name, "command " + name + " missing required key " + key));
    }
    auto converted = convert(arg, *member);
    if (!converted) return base::err(argument_error(key, name, converted.error()));
    values.push_back(std::move(*converted));
  }
  return Args(std::move(values));
}

void run_command(const CommandSpec& spec, const CommandHandlers& handlers, framework::InvokeCall& call) {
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
  if (spec->main_thread) {
    run_command(*spec, *handlers_, call);
    return true;
  }
  // Tasks read their own arguments: the main thread only matches the name and starts the task.
  auto handlers = handlers_;
  call.app.spawn([spec, handlers, call = std::move(call)]() mutable { run_command(*spec, *handlers, call); });
  return true;
}

}  // namespace app
