// The application's own permission manifest: one allow and one deny permission per command, and the
// two sets that group the portal and the e-mail commands.

#include "config/permissions.h"

namespace config {

// Two commands that differ only in "_" and "-" would get the same name, and so the same permission
// identifiers.
std::string kebab(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Only the identifier is rewritten; the command keeps its underscores because resolution builds
// the command key from it unchanged. "email_sync" gives "allow-email-sync" and "deny-email-sync",
// both holding "email_sync". Adding a command twice replaces its entries with equal ones.
void add_command_permissions(framework::Catalogue& catalogue, std::string_view command) {
  const std::string name = kebab(command);
  framework::Permission allow;
  allow.identifier = "allow-" + name;
  allow.commands_allow = {std::string(command)};
  framework::Permission deny;
  deny.identifier = "deny-" + name;
  deny.commands_deny = {std::string(command)};
  // std::move is only a cast, so the key is read from the identifier before the assignment can
  // take the string away.
  catalogue.permissions[allow.identifier] = std::move(allow);
  catalogue.permissions[deny.identifier] = std::move(deny);
}

framework::PermissionSet allow_set(std::string identifier, std::string description,
                                   const std::vector<std::string>& commands) {
  framework::PermissionSet set;
  set.identifier = std::move(identifier);
  set.description = std::move(description);
  // Members carry no catalogue prefix, so resolution looks them up in the catalogue that holds the
  // set. Each command must also have gone through add_command_permissions there, or resolving the
  // set fails with an unknown permission.
  for (const auto& c : commands) set.members.push_back("allow-" + kebab(c));
  return set;
}

framework::Catalogue app_manifest() {
  // Set member order is the order in which the sets list their commands.
  const std::vector<std::string> zavuzu = {
      "zavuzu_save_credentials", "zavuzu_clear_credentials", "zavuzu_get_status",
      "zavuzu_save_preferences", "zavuzu_test_connection",   "zavuzu_sync",
      "zavuzu_import_active_processes",
  };
  // A name added here is both defined and granted: it gets its two permissions below and joins
  // `allow-email`, which the main window's capability refers to.
  const std::vector<std::string> email = {
      "email_list_accounts",     "email_disconnect",         "email_set_interval",
      "email_sync",              "email_sync_due",           "email_list_messages",
      "email_get_message",       "email_list_attachments",   "email_read_attachment",
      "email_get_classification", "email_put_classification", "email_is_ingested",
      "email_mark_ingested",     "email_put_suggestions",    "email_list_suggestions",
      "email_begin_graph",       "email_cancel_pending",     "email_commit_mailbox",
      "email_list_mailbox_folders", "email_mailbox_settings", "email_probe_imap",
      "email_test_mailbox",
  };

  framework::Catalogue manifest;
  for (const auto& c : zavuzu) add_command_permissions(manifest, c);
  for (const auto& c : email) add_command_permissions(manifest, c);
  // Belongs to neither set, so a capability has to name `allow-set-file-readonly` itself.
  add_command_permissions(manifest, "set_file_readonly");
  // Resolution finds a set by this map key and looks among the permissions first, so a command
  // named "zavuzu" would hide this set behind its own allow permission.
  manifest.sets["allow-zavuzu"] = allow_set("allow-zavuzu", "", zavuzu);
  manifest.sets["allow-email"] = allow_set("allow-email", "", email);
  return manifest;
}

}  // namespace config
