// The tables only the page writes: ingested marks, classifications and case suggestions.

#include "src/email/cache.h"
#include "src/email/cache_steps.h"

namespace email::cache {

// Tells whether a message has a mark from mark_ingested. An unknown message is simply not marked,
// not an error.
base::Result<bool> is_ingested(Connection& db, const std::string& account_id,
                                    const std::string& provider_message_id) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("SELECT COUNT(*) FROM ingested WHERE account_id = ?1 AND provider_message_id = ?2"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
  EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
  // COUNT(*) yields one row even when nothing matches, so the answer comes from the count below
  // and not from the presence of a row.
  if (!has_row) return false;
  EMAIL_TRY_ASSIGN(std::int64_t count, stmt.int64(0));
  return count > 0;
}

// Marking the same message again is a success: OR IGNORE skips a row that would break a uniqueness
// rule instead of failing. is_ingested asks only for a count above zero, so it doesn't depend on
// there being exactly one mark.
base::Result<void> mark_ingested(Connection& db, const std::string& account_id,
                                      const std::string& provider_message_id) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("INSERT OR IGNORE INTO ingested (account_id, provider_message_id) VALUES (?1, ?2)"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
  return stmt.run();
}

// Returns the stored result text as it is, without parsing it. Only account and content key select
// the row; the snapshot key saved with it is neither compared nor returned. An empty optional
// means nothing is stored under that key.
base::Result<std::optional<std::string>> get_classification(Connection& db, const std::string& account_id,
                                                                 const std::string& content_key) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("SELECT result_json FROM classifications WHERE account_id = ?1 AND content_key = ?2"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(content_key)));
  EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>();
  EMAIL_TRY_ASSIGN(std::string result, stmt.text(0));
  return std::optional<std::string>(std::move(result));
}

// Keeps one result per account and content key. The text is stored without a check that it is
// valid JSON.
base::Result<void> put_classification(Connection& db, const std::string& account_id,
                                           const std::string& content_key, const std::string& snapshot_key,
                                           const std::string& result_json) {
  // A second result for the same key replaces snapshot_key and result_json together, so the stored
  // result always stands beside the snapshot key it was saved with.
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("INSERT INTO classifications (account_id, content_key, snapshot_key, "
                                         "result_json) VALUES (?1, ?2, ?3, ?4)\n"
                                         "    ON CONFLICT(account_id, content_key) DO UPDATE SET "
                                         "snapshot_key = excluded.snapshot_key, result_json = excluded.result_json"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  EMAIL_TRY(stmt.bind_text(2, std::string_view(content_key)));
  EMAIL_TRY(stmt.bind_text(3, std::string_view(snapshot_key)));
  EMAIL_TRY(stmt.bind_text(4, std::string_view(result_json)));
  return stmt.run();
}

// Returns the suggestions for all messages of the account in one list, each row naming its
// message. The query sets no order, so callers can't count on one.
base::Result<std::vector<SuggestionRow>> list_suggestions(Connection& db, const std::string& account_id) {
  EMAIL_TRY_ASSIGN(auto stmt,
                   db.prepare("SELECT provider_message_id, case_id, reason FROM suggestions WHERE account_id = ?1"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  std::vector<SuggestionRow> rows;
  while (true) {
    EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    SuggestionRow row;
    EMAIL_TRY_ASSIGN(row.provider_message_id, stmt.text(0));
    EMAIL_TRY_ASSIGN(row.case_id, stmt.text(1));
    EMAIL_TRY_ASSIGN(row.reason, stmt.text(2));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces the whole set of suggestions for one message; suggestions of other messages stay. Each
// pair holds the case id first and the reason second. As in replace_attachments, no transaction is
// opened here, and the first error ends the call.
base::Result<void> replace_suggestions(Connection& db, const std::string& account_id,
                                            const std::string& provider_message_id,
                                            const std::vector<std::pair<std::string, std::string>>& suggestions) {
  {
    // Old rows go first, so a case that is no longer suggested disappears. The inner block ends
    // the life of the DELETE statement before the inserts begin.
    EMAIL_TRY_ASSIGN(auto stmt,
                     db.prepare("DELETE FROM suggestions WHERE account_id = ?1 AND provider_message_id = ?2"));
    EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
    EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
    EMAIL_TRY(stmt.run());
  }
  // With an empty list nothing is inserted, which makes this the way to clear a message's
  // suggestions.
  for (const auto& [case_id, reason] : suggestions) {
    EMAIL_TRY_ASSIGN(auto stmt, db.prepare("INSERT INTO suggestions (account_id, provider_message_id, case_id, "
                                           "reason) VALUES (?1, ?2, ?3, ?4)"));
    EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
    EMAIL_TRY(stmt.bind_text(2, std::string_view(provider_message_id)));
    EMAIL_TRY(stmt.bind_text(3, std::string_view(case_id)));
    EMAIL_TRY(stmt.bind_text(4, std::string_view(reason)));
    EMAIL_TRY(stmt.run());
  }
  return {};
}

}  // namespace email::cache
