#pragma once
// The e-mail cache `email.sqlite`: schema, accounts, folder choice and cursors, messages and
// attachments, and the tables only the page writes. Every operation takes the open connection
// first, prepares its statements anew, runs each statement in autocommit mode and answers its
// result or the database layer's message.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/json.h"
#include "base/result.h"
#include "platform/sqlite/sqlite.h"

namespace email::cache {

using platform::sqlite::Connection;

/// One row of `accounts`: a connected mailbox.
struct AccountRow {
  std::string id;
  std::string provider;
  std::string address;
  std::int64_t interval_secs = 0;
  std::optional<std::int64_t> last_sync_at;
  std::string status;
  std::optional<std::string> sync_since;
};

/// The cursor columns of one `folders` row; the default stands for a folder without a row.
struct FolderState {
  std::optional<std::int64_t> uid_validity;
  std::int64_t highest_uid = 0;
  std::optional<std::int64_t> backfill_uid;
  std::optional<std::string> delta_cursor;
  bool operator==(const FolderState&) const = default;
};

/// One message row to store. Byte strings (`raw`) are held in std::string.
struct NewMessage {
  std::string account_id;
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::string recipients;
  std::optional<std::string> sent_at;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::string raw;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  /// The provider's id of the folder it was read from, where the folder's display path (`folder`)
  /// is not its id (Microsoft 365); absent otherwise.
  std::optional<std::string> folder_id = std::nullopt;
};

/// One attachment row to store.
struct StoredAttachment {
  std::int64_t ordinal = 0;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;
  std::string bytes;
};

/// One line of a message list, as the page receives it.
struct MessageSummary {
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::optional<std::string> sent_at;
  std::string subject;
};

/// One whole message, as the page receives it.
struct MessageDetail {
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::string recipients;
  std::optional<std::string> sent_at;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_header;
  std::string raw;
};

/// One attachment without its contents, as the page receives it.
struct AttachmentSummary {
  std::int64_t ordinal = 0;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;
  std::int64_t size_bytes = 0;
};

/// One stored case suggestion, as the page receives it.
struct SuggestionRow {
  std::string provider_message_id;
  std::string case_id;
  std::string reason;
};

/// The schema batch that `open` runs: the eight tables, created where missing.
extern const char* const kSchema;

// ---- the file and the accounts ----

/// Opens (and creates) the cache file, applies the schema and narrows the file to mode 0600.
base::Result<Connection> open(const std::string& path);
/// Every account, ordered by address (byte order).
base::Result<std::vector<AccountRow>> list_accounts(Connection& db);
/// The first account whose id equals `id` byte for byte; none when there is none.
base::Result<std::optional<AccountRow>> find_account(Connection& db, const std::string& id);
/// Inserts a new mailbox with interval 300 and status "ok".
base::Result<void> insert_account(Connection& db, const std::string& id, const std::string& provider,
                                       const std::string& address, const std::optional<std::string>& sync_since);
/// Changes a mailbox's address and start date (an absent date clears it).
base::Result<void> update_mailbox(Connection& db, const std::string& id, const std::string& address,
                                       const std::optional<std::string>& sync_since);
/// Writes the synchronisation interval unchanged.
base::Result<void> set_interval(Connection& db, const std::string& id, std::int64_t seconds);
/// Writes the status; with `touch` also stamps `last_sync_at` with the current time.
base::Result<void> set_status(Connection& db, const std::string& id, const std::string& status, bool touch);
/// Removes the account and every row stored for it, dependent tables first.
base::Result<void> delete_account(Connection& db, const std::string& id);
/// The chosen folder ids of the account, in byte order.
base::Result<std::vector<std::string>> list_account_folders(Connection& db, const std::string& account_id);
/// Replaces the account's folder choice, one insert per id.
base::Result<void> replace_account_folders(Connection& db, const std::string& account_id,
                                                const std::vector<std::string>& folder_ids);
/// The stored cursor of one folder, or the default state when it has no row.
base::Result<FolderState> folder_state(Connection& db, const std::string& account_id, const std::string& path);
/// Inserts or overwrites the cursor of one folder.
base::Result<void> save_folder_state(Connection& db, const std::string& account_id, const std::string& path,
                                          const FolderState& state);
/// Removes every cursor of the account.
base::Result<void> clear_folder_cursors(Connection& db, const std::string& account_id);

/// The current time in milliseconds since 1970 (0 before it).
std::int64_t now_millis();

// ---- messages and attachments ----

/// The account's messages that are not vanished, of one folder or all, newest sent_at text first.
base::Result<std::vector<MessageSummary>> list_messages(Connection& db, const std::string& account_id,
                                                             const std::optional<std::string>& folder);
/// One whole message, vanished or not; absent when not stored.
base::Result<std::optional<MessageDetail>> get_message(Connection& db, const std::string& account_id,
                                                            const std::string& provider_message_id);
/// Marks a message as removed by the provider.
base::Result<void> mark_vanished(Connection& db, const std::string& account_id,
                                      const std::string& provider_message_id);
/// Marks a message removed from one folder: only a copy stored from that folder (by the folder's
/// id; a row stored without one, by its display path) is marked, so a message that moved on to
/// another folder, and was stored from there already, stays listed.
base::Result<void> mark_vanished_in_folder(Connection& db, const std::string& account_id,
                                           const std::string& provider_message_id, const std::string& folder_id,
                                           const std::string& folder_path);
/// Marks vanished every message of the folder whose provider message id does not begin with `keep_prefix`.
base::Result<void> mark_folder_vanished_except(Connection& db, const std::string& account_id,
                                                    const std::string& folder, const std::string& keep_prefix);
/// True when a row that is not vanished holds the message's provider message id.
base::Result<bool> has_live_message(Connection& db, const std::string& account_id,
                                         const std::string& provider_message_id);
/// Inserts the message, or refreshes the row with its id; never re-links another row onto it.
base::Result<void> refresh_message(Connection& db, const NewMessage& message);
/// Stores a message: a vanished row under its own provider message id is refreshed; else it
/// re-links a vanished row it is recognised as, else inserts or refreshes.
base::Result<void> upsert_message(Connection& db, const NewMessage& message);
/// The attachments of a message without contents, by ordinal.
base::Result<std::vector<AttachmentSummary>> list_attachments(Connection& db, const std::string& account_id,
                                                                   const std::string& provider_message_id);
/// One attachment's bytes; absent when no row matches.
base::Result<std::optional<std::string>> read_attachment(Connection& db, const std::string& account_id,
                                                              const std::string& provider_message_id,
                                                              std::int64_t ordinal);
/// Deletes the attachments of a message and inserts the given ones.
base::Result<void> replace_attachments(Connection& db, const std::string& account_id,
                                            const std::string& provider_message_id,
                                            const std::vector<StoredAttachment>& attachments);

// ---- the page's own tables ----

/// True when the page marked the message as ingested.
base::Result<bool> is_ingested(Connection& db, const std::string& account_id,
                                    const std::string& provider_message_id);
/// Marks the message as ingested (a repeated mark is no error).
base::Result<void> mark_ingested(Connection& db, const std::string& account_id,
                                      const std::string& provider_message_id);
/// The stored classification result text; absent when none.
base::Result<std::optional<std::string>> get_classification(Connection& db, const std::string& account_id,
                                                                 const std::string& content_key);
/// Stores or replaces the classification of a content key.
base::Result<void> put_classification(Connection& db, const std::string& account_id,
                                           const std::string& content_key, const std::string& snapshot_key,
                                           const std::string& result_json);
/// Every suggestion of every message of the account, in the database's order.
base::Result<std::vector<SuggestionRow>> list_suggestions(Connection& db, const std::string& account_id);
/// Replaces the suggestions of one message with the (case id, reason) pairs, one insert per pair.
base::Result<void> replace_suggestions(Connection& db, const std::string& account_id,
                                            const std::string& provider_message_id,
                                            const std::vector<std::pair<std::string, std::string>>& suggestions);

// ---- the page's records ----

/// {"providerMessageId", "folder", "messageId", "sender", "sentAt", "subject"}.
framework::Json to_json(const MessageSummary& m);
/// The whole message with its raw bytes in base64.
framework::Json to_json(const MessageDetail& m);
/// {"ordinal", "filename", "mimeType", "disposition", "contentId", "sha256", "sizeBytes"}.
framework::Json to_json(const AttachmentSummary& a);
/// {"providerMessageId", "caseId", "reason"}.
framework::Json to_json(const SuggestionRow& s);

/// Standard base64 with padding and without line breaks.
std::string base64(std::string_view bytes);

}  // namespace email::cache
