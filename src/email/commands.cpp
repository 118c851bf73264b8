#include "src/email/commands.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/warning.h"
#include "src/email/graph_commands.h"
#include "src/email/imap_probe.h"
#include "src/email/mailbox_commands.h"
#include "src/email/secrets.h"
#include "src/email/sync_run.h"

namespace email::commands {
namespace {

using framework::Json;
using base::Result;
using Outcome = app::Outcome;

/// The first row whose id equals the given one byte for byte.
Result<cache::AccountRow> lookup(cache::Connection& db, const std::string& account_id) {
  auto row = cache::find_account(db, account_id);
  if (!row.ok()) return base::err(row.error());
  if (!*row) return base::err(sync::kMailboxNotFound);
  return std::move(**row);
}

Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

/// Wraps a list of records into a JSON array.
template <class T>
Json array_of(const std::vector<T>& rows) {
  // The record type picks the matching cache::to_json overload. An empty list gives an empty
  // array, not null.
  Json out = Json::array();
  for (const T& row : rows) out.push_back(cache::to_json(row));
  return out;
}

/// A cache step that answers null once its operation succeeded.
template <class F>
Outcome null_step(const framework::AppHandle& app, F&& operation) {
  // The operation gets the open connection and returns a Result; its value is dropped and only its
  // error matters. The callers' lambdas capture by reference, which works because the outcome is
  // needed before the handler returns.
  EmailState& state = app.state<EmailState>();
  return state.with_db(app, [&](cache::Connection& db) -> Outcome {
    auto done = operation(db);
    if (!done.ok()) return base::err(done.error());
    return Json(nullptr);
  });
}

// ---- account commands ----

Outcome list_accounts(const framework::AppHandle& app, const app::Args&) {
  // Uses status_json, so an account looks the same here as in account_status.
  return app.state<EmailState>().with_db(app, [](cache::Connection& db) -> Outcome {
    auto rows = cache::list_accounts(db);
    if (!rows.ok()) return base::err(rows.error());
    Json out = Json::array();
    for (const cache::AccountRow& row : *rows) out.push_back(status_json(row));
    return out;
  });
}

// The limit is checked before the database is touched, so a refused value changes nothing. The
// minimum itself is accepted.
Outcome set_interval(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::int64_t seconds = args.integer(1);
  if (seconds < kMinIntervalSecs) {
    return base::err("interval must be at least " + std::to_string(kMinIntervalSecs) + " seconds");
  }
  return null_step(app, [&](cache::Connection& db) { return cache::set_interval(db, account_id, seconds); });
}

// An unknown account is an error and not "false", so a caller can't mistake it for a mailbox that
// was synced recently.
Outcome sync_due_command(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  return app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> Outcome {
    auto row = lookup(db, account_id);
    if (!row.ok()) return base::err(row.error());
    return Json(sync_due(*row, cache::now_millis()));
  });
}

Outcome disconnect(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  auto removed = secrets::remove(account_id);
  if (!removed.ok()) return base::err(removed.error());
  auto deleted = null_step(app, [&](cache::Connection& db) { return cache::delete_account(db, account_id); });
  // A run of this mailbox in flight may have saved its renewed secret between the removal and the
  // row's deletion, and stored its batch while the row still stood: the row is gone now, so its
  // rows went with it, and the secret goes once more.
  if (deleted.ok() && !secrets::remove(account_id).ok()) {
    base::warn("the secret of removed mailbox " + account_id + " could not be deleted again");
  }
  return deleted;
}

// Collects what a settings view shows of a mailbox. From the secret only host and user name are
// copied out; nothing else in it enters the answer.
Outcome mailbox_settings(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  auto mailbox = stored_mailbox(app, app.state<EmailState>(), account_id);
  if (!mailbox.ok()) return base::err(mailbox.error());
  const cache::AccountRow& row = mailbox->row;

  std::string host;
  std::string username;
  // get_if gives null when the secret is of another kind. Host and user name then stay empty
  // strings, so both keys are present for every provider.
  if (const auto* imap = std::get_if<secrets::ImapSecret>(&mailbox->secret)) {
    host = imap->host;
    username = imap->username;
  }
  Json out = Json::object();
  out["address"] = row.address;
  out["provider"] = row.provider;
  out["host"] = host;
  out["username"] = username;
  out["syncSince"] = opt(row.sync_since);
  out["folderIds"] = mailbox->selection;
  return out;
}

// Erasing an id that is not in the map does nothing, so cancelling twice, or after the entry has
// gone, also answers null.
Outcome cancel_pending(const framework::AppHandle& app, const app::Args& args) {
  const std::string& pending_id = args.text(0);
  return app.state<EmailState>().with_pending([&](std::map<std::string, PendingGraph>& pending) -> Outcome {
    pending.erase(pending_id);
    return Json(nullptr);
  });
}

// ---- message and page-data commands ----

Outcome list_messages(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  // Without this argument the cache query applies no folder filter and returns messages from all
  // folders.
  const std::optional<std::string> folder = args.opt_text(1);
  return app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> Outcome {
    auto rows = cache::list_messages(db, account_id, folder);
    if (!rows.ok()) return base::err(rows.error());
    return array_of(*rows);
  });
}

// The second argument is matched against the provider message id, not the message_id column.
Outcome get_message(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::string& message_id = args.text(1);
  return app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> Outcome {
    auto message = cache::get_message(db, account_id, message_id);
    if (!message.ok()) return base::err(message.error());
    // Two layers are unwrapped: the Result says whether the query worked, the optional inside it
    // whether the message exists. A missing message answers null.
    if (!message->has_value()) return Json(nullptr);
    return cache::to_json(**message);
  });
}

// Answers metadata only; the page passes an ordinal from this list to read_attachment to get the
// contents.
Outcome list_attachments(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::string& message_id = args.text(1);
  return app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> Outcome {
    auto rows = cache::list_attachments(db, account_id, message_id);
    if (!rows.ok()) return base::err(rows.error());
    return array_of(*rows);
  });
}

// Contents are sent as base64 text, since they can be arbitrary bytes. A missing attachment
// answers null, while one of zero bytes answers an empty string.
Outcome read_attachment(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::string& message_id = args.text(1);
  const std::int64_t ordinal = args.integer(2);
  return app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> Outcome {
    auto bytes = cache::read_attachment(db, account_id, message_id, ordinal);
    if (!bytes.ok()) return base::err(bytes.error());
    if (!bytes->has_value()) return Json(nullptr);
    return Json(cache::base64(**bytes));
  });
}

// Answers a plain boolean, which is false for a message the cache has never seen.
Outcome is_ingested(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::string& message_id = args.text(1);
  return app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> Outcome {
    auto marked = cache::is_ingested(db, account_id, message_id);
    if (!marked.ok()) return base::err(marked.error());
    return Json(*marked);
  });
}

// Can be repeated for the same message, because the cache ignores a mark that is already there.
Outcome mark_ingested(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::string& message_id = args.text(1);
  return null_step(app, [&](cache::Connection& db) { return cache::mark_ingested(db, account_id, message_id); });
}

// The stored text is returned as one JSON string and not as a nested object, so the caller has to
// parse it. Null means that nothing is stored under the key.
Outcome get_classification(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::string& content_key = args.text(1);
  return app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> Outcome {
    auto result = cache::get_classification(db, account_id, content_key);
    if (!result.ok()) return base::err(result.error());
    if (!result->has_value()) return Json(nullptr);
    return Json(**result);
  });
}

// All four arguments are texts, so a swapped order would not be caught by their types. The order
// is account, content key, snapshot key, result.
Outcome put_classification(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::string& content_key = args.text(1);
  const std::string& snapshot_key = args.text(2);
  const std::string& result_json = args.text(3);
  return null_step(app, [&](cache::Connection& db) {
    return cache::put_classification(db, account_id, content_key, snapshot_key, result_json);
  });
}

// Covers the whole account in one answer, so the caller sorts the rows by message itself.
Outcome list_suggestions(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  return app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> Outcome {
    auto rows = cache::list_suggestions(db, account_id);
    if (!rows.ok()) return base::err(rows.error());
    return array_of(*rows);
  });
}

// The pairs, case id and then reason, replace what was stored for the message; an empty list
// clears it.
Outcome put_suggestions(const framework::AppHandle& app, const app::Args& args) {
  const std::string& account_id = args.text(0);
  const std::string& message_id = args.text(1);
  const auto& suggestions = args.pairs(2);
  return null_step(app, [&](cache::Connection& db) {
    return cache::replace_suggestions(db, account_id, message_id, suggestions);
  });
}

/// a - b, saturating at the bounds of the 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A subtraction overflows only when the signs differ, so the sign of b tells the direction:
  // taking -1 from the maximum stays at the maximum, taking 1 from the minimum stays at the
  // minimum.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

/// a × b, saturating at the bounds of the 64-bit range.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A product with a zero factor can't overflow, so here both factors are nonzero and differing
  // signs mean that the true result is below the range.
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

// The last sync time is a number, or null for an account that has never synced.
Json status_json(const cache::AccountRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["provider"] = row.provider;
  out["address"] = row.address;
  out["intervalSecs"] = row.interval_secs;
  out["lastSyncAt"] = row.last_sync_at ? Json(*row.last_sync_at) : Json(nullptr);
  out["status"] = row.status;
  out["running"] = false;
  return out;
}

// An account that has never synced is due at once. The interval is in seconds and the times are in
// milliseconds, hence the factor 1000: with an interval of 60 and a last sync at 1000000, it is
// due from 1060000 on, and 1059999 is still too early. A last sync later than now gives a negative
// difference, so a positive interval is not due. The saturating helpers keep extreme stored values
// from overflowing, which would be undefined for signed integers.
bool sync_due(const cache::AccountRow& row, std::int64_t now_ms) {
  if (!row.last_sync_at) return true;
  return saturating_sub(now_ms, *row.last_sync_at) >= saturating_mul(row.interval_secs, 1000);
}

// Wraps lookup for callers that hold no connection; the row is handed out by value and stays
// usable after the callback.
Result<cache::AccountRow> find_account(const framework::AppHandle& app, EmailState& state,
                                       const std::string& account_id) {
  return state.with_db(app, [&](cache::Connection& db) { return lookup(db, account_id); });
}

// Tells a failed load from a secret that isn't there: the first passes on the store's error, the
// second gets its own text. On success the secret is moved out of both wrappers.
Result<EmailSecret> stored_secret(const std::string& account_id) {
  auto loaded = secrets::load(account_id);
  if (!loaded.ok()) return base::err(loaded.error());
  if (!loaded->has_value()) return base::err("mailbox secret is missing");
  return std::move(**loaded);
}

// Gathers account row, secret and folder selection, and returns either all three or the first
// error. The row is looked up first, so an unknown id reports "mailbox not found" and not a
// missing secret. The secret is loaded between two separate with_db calls, so no database callback
// is running while the secret store is asked.
Result<StoredMailbox> stored_mailbox(const framework::AppHandle& app, EmailState& state,
                                     const std::string& account_id) {
  auto row = find_account(app, state, account_id);
  if (!row.ok()) return base::err(row.error());
  auto secret = stored_secret(account_id);
  if (!secret.ok()) return base::err(secret.error());
  auto selection = state.with_db(app, [&](cache::Connection& db) { return cache::list_account_folders(db, account_id); });
  if (!selection.ok()) return base::err(selection.error());
  return StoredMailbox{std::move(*row), std::move(*secret), std::move(*selection)};
}

// Reads the row afresh on each call, so the answer reflects what the cache holds at that moment.
Result<Json> account_status(const framework::AppHandle& app, EmailState& state, const std::string& account_id) {
  auto row = find_account(app, state, account_id);
  if (!row.ok()) return base::err(row.error());
  return status_json(*row);
}

// The strings are the names by which callers reach the commands, so renaming one here breaks its
// callers even though the code still compiles.
void install(app::CommandHandlers& handlers) {
  handlers.set("email_list_accounts", list_accounts);
  handlers.set("email_set_interval", set_interval);
  handlers.set("email_sync_due", sync_due_command);
  handlers.set("email_disconnect", disconnect);
  handlers.set("email_mailbox_settings", mailbox_settings);
  handlers.set("email_cancel_pending", cancel_pending);
  handlers.set("email_list_messages", list_messages);
  handlers.set("email_get_message", get_message);
  handlers.set("email_list_attachments", list_attachments);
  handlers.set("email_read_attachment", read_attachment);
  handlers.set("email_is_ingested", is_ingested);
  handlers.set("email_mark_ingested", mark_ingested);
  handlers.set("email_get_classification", get_classification);
  handlers.set("email_put_classification", put_classification);
  handlers.set("email_list_suggestions", list_suggestions);
  handlers.set("email_put_suggestions", put_suggestions);
  // The remaining commands are registered by their own modules. The probe and the mailbox commands
  // get IMAP options from the same function, and the mailbox and Graph commands share their source
  // of Graph settings.
  install_imap_probe(handlers, compiled_imap_options());
  install_mailbox_commands(handlers, compiled_imap_options(), compiled_graph_settings());
  install_graph_commands(handlers, compiled_graph_settings());
}

}  // namespace email::commands
