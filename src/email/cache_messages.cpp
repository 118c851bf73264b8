// Cached messages and their attachments.

#include <openssl/evp.h>

#include <algorithm>

#include "base/white_space.h"
#include "src/email/cache.h"
#include "src/email/cache_steps.h"
#include "src/email/rules.h"

namespace email::cache {
namespace {

/// The vanished rows of the account that could be the message coming back (those whose Message-ID
/// matches in its looked-up form), as candidates for recognising it; found through their index.
base::Result<std::vector<rules::StoredIdentity>> vanished_candidates(Connection& db, const NewMessage& m) {
  std::vector<rules::StoredIdentity> candidates;
  if (!m.message_id) return candidates;
  // Recognition compares the lower-cased id, so the lookup does too (the index folds ASCII only).
  const std::string key = rules::unicode_lower(base::trim_white_space(*m.message_id));
  if (key.empty()) return candidates;
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare(kVanishedByIdQuery));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(m.account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(key)));
  while (true) {
    EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    rules::StoredIdentity identity;
    EMAIL_TRY_ASSIGN(identity.provider_message_id, stmt.text(0));
    EMAIL_TRY_ASSIGN(std::optional<std::string> message_id, stmt.opt_text(1));
    identity.message_id = message_id.value_or("");
    EMAIL_TRY_ASSIGN(identity.sender, stmt.text(2));
    identity.vanished = true;
    candidates.push_back(std::move(identity));
  }
  // Recognition takes the first that matches: the one of the lowest provider message id, as when
  // every vanished row of the account was read in key order. (Asked of SQLite, the order would
  // lead it to read them all that way again.)
  std::sort(candidates.begin(), candidates.end(),
            [](const rules::StoredIdentity& a, const rules::StoredIdentity& b) {
              return a.provider_message_id < b.provider_message_id;
            });
  return candidates;
}

/// Moves the vanished row `old_id` over to the new message's provider message id.
base::Result<void> relink(Connection& db, const NewMessage& m, const std::string& old_id) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("UPDATE messages SET provider_message_id = ?1, folder = ?2, vanished = 0, "
                                         "raw = ?3, body_text = ?4, body_html = ?5, subject = ?6, sent_at = ?7, "
                                         "folder_id = ?10 WHERE account_id = ?8 AND provider_message_id = ?9"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(m.provider_message_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(m.folder)));
  EMAIL_TRY(stmt.bind_blob(3, m.raw));
  EMAIL_TRY(stmt.bind_text(4, std::string_view(m.body_text)));
  EMAIL_TRY(stmt.bind_text(5, m.body_html));
  EMAIL_TRY(stmt.bind_text(6, std::string_view(m.subject)));
  EMAIL_TRY(stmt.bind_text(7, m.sent_at));
  EMAIL_TRY(stmt.bind_text(8, std::string_view(m.account_id)));
  EMAIL_TRY(stmt.bind_text(9, std::string_view(old_id)));
  EMAIL_TRY(stmt.bind_text(10, m.folder_id));
  return stmt.run();
}

/// Inserts the message, or refreshes folder, raw and bodies of the row with its id.
base::Result<void> insert_or_refresh(Connection& db, const NewMessage& m) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, "
                              "recipients, sent_at, subject, body_text, body_html, raw, in_reply_to, "
                              "references_header, vanished, folder_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                              "?11, ?12, ?13, 0, ?14) ON CONFLICT(account_id, provider_message_id) DO UPDATE SET "
                              "folder = excluded.folder, raw = excluded.raw, body_text = excluded.body_text, "
                              "body_html = excluded.body_html, vanished = 0, folder_id = excluded.folder_id"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(m.account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(m.provider_message_id)));
  EMAIL_TRY(stmt.bind_text(3, std::string_view(m.folder)));
  EMAIL_TRY(stmt.bind_text(4, m.message_id));
  EMAIL_TRY(stmt.bind_text(5, std::string_view(m.sender)));
  EMAIL_TRY(stmt.bind_text(6, std::string_view(m.recipients)));
  EMAIL_TRY(stmt.bind_text(7, m.sent_at));
  EMAIL_TRY(stmt.bind_text(8, std::string_view(m.subject)));
  EMAIL_TRY(stmt.bind_text(9, std::string_view(m.body_text)));
  EMAIL_TRY(stmt.bind_text(10, m.body_html));
  EMAIL_TRY(stmt.bind_blob(11, m.raw));
  EMAIL_TRY(stmt.bind_text(12, m.in_reply_to));
  EMAIL_TRY(stmt.bind_text(13, m.references));
  EMAIL_TRY(stmt.bind_text(14, m.folder_id));
  return stmt.run();
}

// Keeps the key in the object with a JSON null when there is no value, so a reader can tell an
// absent field from an empty string, which stays "".
framework::Json opt(const std::optional<std::string>& value) {
  return value ? framework::Json(*value) : framework::Json(nullptr);
}

}  // namespace

// Returns the live messages of one account without bodies or raw bytes, newest sent_at first. No
// match gives an empty vector.
base::Result<std::vector<MessageSummary>> list_messages(Connection& db, const std::string& account_id,
                                                             const std::optional<std::string>& folder) {
  // ?2 is used twice: when it is NULL the first half of the OR is true for every row and the
  // folder does not matter, otherwise only rows with exactly that folder pass. In SQLite, NULL
  // sorts below other values, so with DESC the messages without a sent_at come last.
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT provider_message_id, folder, message_id, sender, sent_at, subject "
                                         "FROM messages WHERE account_id = ?1 AND vanished = 0 AND "
                                         "(?2 IS NULL OR folder = ?2) ORDER BY sent_at DESC"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, folder));
  std::vector<MessageSummary> rows;
  while (true) {
    EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    MessageSummary m;
    // The indexes follow the order of the SELECT list, starting at 0. A column added or moved
    // there has to be moved here too.
    EMAIL_TRY_ASSIGN(m.provider_message_id, stmt.text(0));
    EMAIL_TRY_ASSIGN(m.folder, stmt.text(1));
    EMAIL_TRY_ASSIGN(m.message_id, stmt.opt_text(2));
    EMAIL_TRY_ASSIGN(m.sender, stmt.text(3));
    EMAIL_TRY_ASSIGN(m.sent_at, stmt.opt_text(4));
    EMAIL_TRY_ASSIGN(m.subject, stmt.text(5));
    rows.push_back(std::move(m));
  }
  return rows;
}

// Looks the message up by its key alone, without a test of vanished, so a message that
// list_messages no longer shows can still be opened by its id. An unknown id is a success with an
// empty optional; an error means that a database step failed.
base::Result<std::optional<MessageDetail>> get_message(Connection& db, const std::string& account_id,
                                                            const std::string& provider_message_id) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("SELECT provider_message_id, folder, message_id, sender, recipients, sent_at, subject, "
                              "body_text, body_html, in_reply_to, references_header, raw FROM messages "
                              "WHERE account_id = ?1 AND provider_message_id = ?2"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
  // One step is enough, because the conflict target in insert_or_refresh requires account and
  // provider message id to be unique together.
  EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<MessageDetail>();
  MessageDetail m;
  EMAIL_TRY_ASSIGN(m.provider_message_id, stmt.text(0));
  EMAIL_TRY_ASSIGN(m.folder, stmt.text(1));
  EMAIL_TRY_ASSIGN(m.message_id, stmt.opt_text(2));
  EMAIL_TRY_ASSIGN(m.sender, stmt.text(3));
  EMAIL_TRY_ASSIGN(m.recipients, stmt.text(4));
  EMAIL_TRY_ASSIGN(m.sent_at, stmt.opt_text(5));
  EMAIL_TRY_ASSIGN(m.subject, stmt.text(6));
  EMAIL_TRY_ASSIGN(m.body_text, stmt.text(7));
  EMAIL_TRY_ASSIGN(m.body_html, stmt.opt_text(8));
  EMAIL_TRY_ASSIGN(m.in_reply_to, stmt.opt_text(9));
  EMAIL_TRY_ASSIGN(m.references_header, stmt.opt_text(10));
  EMAIL_TRY_ASSIGN(m.raw, stmt.blob(11));
  return std::optional<MessageDetail>(std::move(m));
}

// Flags the live messages of one folder as vanished, except those whose provider message id starts
// with keep_prefix. Rows are kept, so upsert_message can still recognise such a message later
// under another id.
base::Result<void> mark_folder_vanished_except(Connection& db, const std::string& account_id,
                                                    const std::string& folder, const std::string& keep_prefix) {
  // The leading characters are compared with substr instead of LIKE, so "%" and "_" in the prefix
  // have no special meaning and case counts. With the prefix "7:", the id "7:12" yields "7:" and
  // is kept, while "8:3" yields "8:" and is flagged. An id shorter than the prefix can't equal it
  // and is flagged. An empty prefix matches every id, so nothing is flagged.
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND folder = ?2 "
                                         "AND vanished = 0 AND substr(provider_message_id, 1, length(?3)) <> ?3"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(folder)));
  EMAIL_TRY(stmt.bind_text(3, std::string_view(keep_prefix)));
  return stmt.run();
}

// Flags a single message instead of deleting it, which leaves its row as a candidate for
// vanished_candidates. An id without a row changes nothing and still succeeds.
base::Result<void> mark_vanished(Connection& db, const std::string& account_id,
                                      const std::string& provider_message_id) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
  return stmt.run();
}

base::Result<void> mark_vanished_in_folder(Connection& db, const std::string& account_id,
                                           const std::string& provider_message_id, const std::string& folder_id,
                                           const std::string& folder_path) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND "
                                         "provider_message_id = ?2 AND (folder_id = ?3 OR (folder_id IS NULL AND "
                                         "folder = ?4))"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
  EMAIL_TRY(stmt.bind_text(3, std::string_view(folder_id)));
  EMAIL_TRY(stmt.bind_text(4, std::string_view(folder_path)));
  return stmt.run();
}

// True only for a row that exists and is not vanished; a vanished row answers the same as an
// unknown id.
base::Result<bool> has_live_message(Connection& db, const std::string& account_id,
                                         const std::string& provider_message_id) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT 1 FROM messages WHERE account_id = ?1 AND provider_message_id = ?2 "
                                         "AND vanished = 0"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
  // The selected constant is never read: whether step finds a row is already the answer, and a
  // failed step passes its error on.
  return stmt.step();
}

// Stores by provider message id only and skips the search among vanished rows that upsert_message
// does first. If the id has no row yet, one is inserted.
base::Result<void> refresh_message(Connection& db, const NewMessage& message) {
  return insert_or_refresh(db, message);
}

base::Result<void> upsert_message(Connection& db, const NewMessage& message) {
  // A message that comes back under the provider message id it vanished with is that row again:
  // re-linking another vanished copy of it onto that id would collide with the row itself.
  {
    EMAIL_TRY_ASSIGN(auto own, db.prepare("SELECT 1 FROM messages WHERE account_id = ?1 AND provider_message_id = ?2 "
                                          "AND vanished <> 0"));
    EMAIL_TRY(own.bind_text(1, std::string_view(message.account_id)));
    EMAIL_TRY(own.bind_text(2, std::string_view(message.provider_message_id)));
    EMAIL_TRY_ASSIGN(bool vanished_own, own.step());
    if (vanished_own) return relink(db, message, message.provider_message_id);
  }
  EMAIL_TRY_ASSIGN(auto candidates, vanished_candidates(db, message));
  auto match = rules::reconcile_vanished(candidates, message.message_id.value_or(""), message.sender);
  if (match) return relink(db, message, *match);
  return insert_or_refresh(db, message);
}

// Describes the attachments of a message in ordinal order without their contents. A message
// without attachments and an unknown message both give an empty vector.
base::Result<std::vector<AttachmentSummary>> list_attachments(Connection& db, const std::string& account_id,
                                                                   const std::string& provider_message_id) {
  // length(bytes) is worked out by the database, so the contents are not copied into the result
  // just to report a size. For a blob it counts bytes.
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("SELECT ordinal, filename, mime_type, disposition, content_id, sha256, length(bytes) "
                              "FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 ORDER BY ordinal"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
  std::vector<AttachmentSummary> rows;
  while (true) {
    EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    AttachmentSummary a;
    EMAIL_TRY_ASSIGN(a.ordinal, stmt.int64(0));
    EMAIL_TRY_ASSIGN(a.filename, stmt.text(1));
    EMAIL_TRY_ASSIGN(a.mime_type, stmt.text(2));
    EMAIL_TRY_ASSIGN(a.disposition, stmt.opt_text(3));
    EMAIL_TRY_ASSIGN(a.content_id, stmt.opt_text(4));
    EMAIL_TRY_ASSIGN(a.sha256, stmt.text(5));
    EMAIL_TRY_ASSIGN(a.size_bytes, stmt.int64(6));
    rows.push_back(std::move(a));
  }
  return rows;
}

// Fetches the contents of one attachment, chosen by the ordinal that list_attachments reports. An
// empty optional means there is no such row, which keeps it apart from an attachment that exists
// but has zero bytes.
base::Result<std::optional<std::string>> read_attachment(Connection& db, const std::string& account_id,
                                                              const std::string& provider_message_id,
                                                              std::int64_t ordinal) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT bytes FROM attachments WHERE account_id = ?1 AND "
                                         "provider_message_id = ?2 AND ordinal = ?3"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
  EMAIL_TRY(stmt.bind_int64(3, ordinal));
  EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>();
  EMAIL_TRY_ASSIGN(std::string bytes, stmt.blob(0));
  return std::optional<std::string>(std::move(bytes));
}

// Makes the stored attachments of a message equal to the given list by deleting the old set and
// inserting the new one. The delete comes first, so attachments absent from the new list don't
// linger and reused ordinals don't meet old rows. It opens no transaction itself and returns at
// the first error, so treating the whole as one unit is up to the caller.
base::Result<void> replace_attachments(Connection& db, const std::string& account_id,
                                            const std::string& provider_message_id,
                                            const std::vector<StoredAttachment>& attachments) {
  {
    EMAIL_TRY_ASSIGN(auto stmt,
                     db.prepare("DELETE FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2"));
    EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
    EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
    EMAIL_TRY(stmt.run());
  }
  // An empty list skips the loop and leaves the message without attachments. Each pass prepares
  // its own statement, so no bindings carry over from the attachment before.
  for (const StoredAttachment& a : attachments) {
    EMAIL_TRY_ASSIGN(auto stmt, db.prepare("INSERT INTO attachments (account_id, provider_message_id, ordinal, "
                                           "filename, mime_type, disposition, content_id, sha256, bytes) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
    EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
    EMAIL_TRY(stmt.bind_int64(3, a.ordinal));
    EMAIL_TRY(stmt.bind_text(4, std::string_view(a.filename)));
    EMAIL_TRY(stmt.bind_text(5, std::string_view(a.mime_type)));
    EMAIL_TRY(stmt.bind_text(6, a.disposition));
    EMAIL_TRY(stmt.bind_text(7, a.content_id));
    EMAIL_TRY(stmt.bind_text(8, std::string_view(a.sha256)));
    EMAIL_TRY(stmt.bind_blob(9, a.bytes));
    EMAIL_TRY(stmt.run());
  }
  return {};
}

// Encodes bytes as padded base64 on a single line. Each started group of 3 bytes takes 4
// characters: 3 bytes give 4 * (5 / 3) = 4, and 4 bytes give 4 * (6 / 3) = 8, the last group being
// filled up with "=".
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // An empty view may have a null data pointer, so it returns before the encoder is called.
  if (bytes.empty()) return out;
  // The encoder also writes a terminating NUL after the text. It falls on the string's own
  // terminator, so the buffer needs no extra byte for it.
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out that NUL, so the string ends with the last base64 character.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Message id and sent time may be null; the other fields are always strings.
framework::Json to_json(const MessageSummary& m) {
  framework::Json j = framework::Json::object();
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = opt(m.message_id);
  j["sender"] = m.sender;
  j["sentAt"] = opt(m.sent_at);
  j["subject"] = m.subject;
  return j;
}

// The raw message can hold bytes that are not valid text in JSON, so it travels as base64 and
// grows by a third: 3000 bytes become 4000 characters. The optional columns become null when
// absent.
framework::Json to_json(const MessageDetail& m) {
  framework::Json j = framework::Json::object();
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = opt(m.message_id);
  j["sender"] = m.sender;
  j["recipients"] = m.recipients;
  j["sentAt"] = opt(m.sent_at);
  j["subject"] = m.subject;
  j["bodyText"] = m.body_text;
  j["bodyHtml"] = opt(m.body_html);
  j["inReplyTo"] = opt(m.in_reply_to);
  j["referencesHeader"] = opt(m.references_header);
  j["rawBase64"] = base64(m.raw);
  return j;
}

// Carries only the description and size; the contents are fetched separately through
// read_attachment.
framework::Json to_json(const AttachmentSummary& a) {
  framework::Json j = framework::Json::object();
  j["ordinal"] = a.ordinal;
  j["filename"] = a.filename;
  j["mimeType"] = a.mime_type;
  j["disposition"] = opt(a.disposition);
  j["contentId"] = opt(a.content_id);
  j["sha256"] = a.sha256;
  j["sizeBytes"] = a.size_bytes;
  return j;
}

// The account id is left out, as list_suggestions reads rows of one account that its caller
// already named.
framework::Json to_json(const SuggestionRow& s) {
  framework::Json j = framework::Json::object();
  j["providerMessageId"] = s.provider_message_id;
  j["caseId"] = s.case_id;
  j["reason"] = s.reason;
  return j;
}

}  // namespace email::cache
