#include "src/email/sync.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>

#include "base/warning.h"
#include "src/email/cache_steps.h"
#include "src/email/passed_over.h"

namespace email::sync {
namespace {

framework::Json opt(const std::optional<std::string>& value) {
  return value ? framework::Json(*value) : framework::Json(nullptr);
}

}  // namespace

// Works in two passes: it collects the folder paths, then looks up the state of each through
// cache::folder_state. The query sets no order, so callers should not rely on the sequence of the
// pairs.
base::Result<std::vector<std::pair<std::string, cache::FolderState>>> folder_states(
    cache::Connection& db, const std::string& account_id) {
  std::vector<std::string> paths;
  {
    // The enclosing block ends this statement's life before folder_state is called on the same
    // connection. Parameters count from 1, columns from 0.
    EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT path FROM folders WHERE account_id = ?1"));
    EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
    while (true) {
      EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      EMAIL_TRY_ASSIGN(std::string path, stmt.text(0));
      paths.push_back(std::move(path));
    }
  }
  std::vector<std::pair<std::string, cache::FolderState>> states;
  states.reserve(paths.size());
  for (std::string& path : paths) {
    EMAIL_TRY_ASSIGN(cache::FolderState state, cache::folder_state(db, account_id, path));
    // The path is moved only here, after the lookup above has finished reading it.
    states.emplace_back(std::move(path), std::move(state));
  }
  return states;
}

// One query is enough here, as only the cursor is needed. A folder without a cursor is still
// listed, paired with nullopt.
base::Result<std::vector<std::pair<std::string, std::optional<std::string>>>> graph_cursors(
    cache::Connection& db, const std::string& account_id) {
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT path, delta_cursor FROM folders WHERE account_id = ?1"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  std::vector<std::pair<std::string, std::optional<std::string>>> cursors;
  while (true) {
    EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    EMAIL_TRY_ASSIGN(std::string path, stmt.text(0));
    EMAIL_TRY_ASSIGN(std::optional<std::string> cursor, stmt.opt_text(1));
    cursors.emplace_back(std::move(path), std::move(cursor));
  }
  return cursors;
}

namespace {

/// Writes one message row and its attachments; given an rvalue, the bytes are moved, not copied.
template <class Parsed, class Raw>
base::Result<void> write_message(cache::Connection& db, const std::string& account_id,
                                      const std::string& provider_message_id, const std::string& folder,
                                      Parsed&& parsed, Raw&& raw,
                                      const std::optional<std::string>& folder_id = std::nullopt) {
  cache::NewMessage row;
  row.account_id = account_id;
  row.provider_message_id = provider_message_id;
  row.folder = folder;
  row.message_id = parsed.message_id;
  row.sender = parsed.sender;
  row.recipients = parsed.recipients;
  row.sent_at = parsed.sent_at;
  row.subject = parsed.subject;
  row.body_text = std::forward<Parsed>(parsed).body_text;
  row.body_html = std::forward<Parsed>(parsed).body_html;
  row.raw = std::forward<Raw>(raw);
  row.in_reply_to = parsed.in_reply_to;
  row.references = parsed.references;
  row.folder_id = folder_id;
  // A message already stored, and listed, under its own id is refreshed: re-linking a vanished
  // copy of it onto that id would break the key and fail this message on every later run.
  EMAIL_TRY_ASSIGN(bool live, cache::has_live_message(db, account_id, provider_message_id));
  EMAIL_TRY(live ? cache::refresh_message(db, row) : cache::upsert_message(db, row));
  row = cache::NewMessage();  // the raw bytes are written: give them back before the attachments

  constexpr bool take = std::is_rvalue_reference_v<Parsed&&>;
  std::vector<cache::StoredAttachment> attachments;
  attachments.reserve(parsed.attachments.size());
  std::int64_t ordinal = 0;
  for (auto& a : parsed.attachments) {
    cache::StoredAttachment stored{ordinal++, a.filename, a.mime_type, a.disposition, a.content_id, a.sha256, {}};
    if constexpr (take) {
      stored.bytes = std::move(a.bytes);
    } else {
      stored.bytes = a.bytes;
    }
    attachments.push_back(std::move(stored));
  }
  return cache::replace_attachments(db, account_id, provider_message_id, attachments);
}

}  // namespace

base::Result<void> store_parsed(cache::Connection& db, const std::string& account_id,
                                     const std::string& provider_message_id, const std::string& folder,
                                     const parse::ParsedMessage& parsed, const std::string& raw) {
  return write_message(db, account_id, provider_message_id, folder, parsed, raw);
}

// Chosen only when both the message and the raw text are passed as rvalues; otherwise the call
// falls to the copying overload. The caller's body texts, raw text and attachment bytes are used
// up.
base::Result<void> store_parsed(cache::Connection& db, const std::string& account_id,
                                     const std::string& provider_message_id, const std::string& folder,
                                     parse::ParsedMessage&& parsed, std::string&& raw) {
  return write_message(db, account_id, provider_message_id, folder, std::move(parsed), std::move(raw));
}

base::Result<void> store_graph(cache::Connection& db, const std::string& account_id,
                                    const std::vector<graph::FetchedMail>& items,
                                    const std::vector<std::pair<std::string, std::string>>& cursors) {
  for (const graph::FetchedMail& item : items) {
    if (item.removed) {
      // A message moved between two folders keeps its id: the removal the old folder reports
      // retires only the copy stored from that folder, never the one the new folder gave.
      EMAIL_TRY(cache::mark_vanished_in_folder(db, account_id, item.provider_message_id, item.folder_id, item.folder));
    } else if (item.passed_over.empty()) {
      EMAIL_TRY(write_message(db, account_id, item.provider_message_id, item.folder, item.parsed, item.raw,
                              std::optional<std::string>(item.folder_id)));
    }
  }
  for (const auto& [folder_id, cursor] : cursors) {
    auto stored = cache::folder_state(db, account_id, folder_id);
    // An unreadable stored state stands in as the empty one: the new cursor is what matters.
    cache::FolderState state = stored.ok() ? *stored : cache::FolderState{};
    state.delta_cursor = cursor.empty() ? std::nullopt : std::optional<std::string>(cursor);
    EMAIL_TRY(cache::save_folder_state(db, account_id, folder_id, state));
  }
  // The cursors have moved past what the run passed over: now each leaves its one line.
  for (const graph::FetchedMail& item : items) {
    if (item.passed_over.empty()) continue;
    if (item.provider_message_id.empty()) {
      base::warn("folder " + item.folder_id + " in account " + account_id + ": " + item.passed_over);
    } else {
      warn_passed_over(account_id, item.folder_id, item.provider_message_id, item.passed_over);
    }
  }
  return {};
}

namespace {

/// The old rows of every folder whose UIDVALIDITY changed, marked vanished.
base::Result<void> retire_renumbered(cache::Connection& db, const std::string& account_id,
                                          const std::vector<std::pair<std::string, cache::FolderState>>& states) {
  // A folder whose UIDVALIDITY changed lists its messages afresh: the rows of the old one are
  // marked vanished first, so that none is listed twice and each is re-linked as it comes again.
  for (const auto& [path, state] : states) {
    EMAIL_TRY_ASSIGN(cache::FolderState before, cache::folder_state(db, account_id, path));
    // Both values must be known and differ: stored 7 against new 9 retires the old rows, while 7
    // against 7, or a folder with no stored value yet, changes nothing. The prefix passed below is
    // built from the new value, 9 in this example.
    if (before.uid_validity && state.uid_validity && *before.uid_validity != *state.uid_validity) {
      EMAIL_TRY(cache::mark_folder_vanished_except(db, account_id, path, imap::message_id_prefix(*state.uid_validity)));
    }
  }
  return {};
}

/// The listed rows of a folder that its presence search no longer found, marked vanished in one
/// statement (they stay readable by id, like any removed message).
base::Result<void> retire_missing(cache::Connection& db, const std::string& account_id,
                                       const std::vector<imap::PresentUids>& present) {
  for (const imap::PresentUids& p : present) {
    const std::string prefix = imap::message_id_prefix(p.held.uid_validity);
    const std::set<std::int64_t> there(p.uids.begin(), p.uids.end());
    framework::Json gone = framework::Json::array();
    {
      EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT provider_message_id FROM messages WHERE account_id = ?1 "
                                             "AND folder = ?2 AND vanished = 0"));
      EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
      EMAIL_TRY(stmt.bind_text(2, std::string_view(p.folder)));
      while (true) {
        EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) break;
        EMAIL_TRY_ASSIGN(std::string id, stmt.text(0));
        const auto uid = imap::uid_in_message_id(id, prefix, p.folder);
        if (uid && *uid >= p.held.lowest && *uid <= p.held.highest && !there.count(*uid)) gone.push_back(id);
      }
    }
    if (gone.empty()) continue;
    EMAIL_TRY_ASSIGN(auto mark, db.prepare("UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND folder = ?2 "
                                           "AND provider_message_id IN (SELECT value FROM json_each(?3))"));
    EMAIL_TRY(mark.bind_text(1, std::string_view(account_id)));
    EMAIL_TRY(mark.bind_text(2, std::string_view(p.folder)));
    const std::string ids = gone.dump();
    EMAIL_TRY(mark.bind_text(3, std::string_view(ids)));
    EMAIL_TRY(mark.run());
  }
  return {};
}

base::Result<void> save_states(cache::Connection& db, const std::string& account_id,
                                    const std::vector<std::pair<std::string, cache::FolderState>>& states) {
  for (const auto& [path, state] : states) EMAIL_TRY(cache::save_folder_state(db, account_id, path, state));
  return {};
}

}  // namespace

base::Result<std::vector<std::pair<std::string, imap::HeldUids>>> held_uids(
    cache::Connection& db, const std::string& account_id,
    const std::vector<std::pair<std::string, cache::FolderState>>& states) {
  std::map<std::string, imap::HeldUids> held;
  EMAIL_TRY_ASSIGN(auto stmt, db.prepare("SELECT provider_message_id, folder FROM messages WHERE account_id = ?1 "
                                         "AND vanished = 0"));
  EMAIL_TRY(stmt.bind_text(1, std::string_view(account_id)));
  std::map<std::string, std::int64_t> validity;
  for (const auto& [path, state] : states) {
    if (state.uid_validity) validity[path] = *state.uid_validity;
  }
  while (true) {
    EMAIL_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    EMAIL_TRY_ASSIGN(std::string id, stmt.text(0));
    EMAIL_TRY_ASSIGN(std::string folder, stmt.text(1));
    auto v = validity.find(folder);
    if (v == validity.end()) continue;
    const auto uid = imap::uid_in_message_id(id, imap::message_id_prefix(v->second), folder);
    if (!uid) continue;
    auto [it, first] = held.try_emplace(folder, imap::HeldUids{v->second, *uid, *uid});
    if (!first) {
      it->second.lowest = std::min(it->second.lowest, *uid);
      it->second.highest = std::max(it->second.highest, *uid);
    }
  }
  return std::vector<std::pair<std::string, imap::HeldUids>>(held.begin(), held.end());
}

base::Result<void> store_imap(cache::Connection& db, const std::string& account_id,
                                   const std::vector<imap::FetchedMail>& messages,
                                   const std::vector<std::pair<std::string, cache::FolderState>>& states,
                                   const std::vector<imap::PresentUids>& present) {
  EMAIL_TRY(retire_renumbered(db, account_id, states));
  EMAIL_TRY(retire_missing(db, account_id, present));
  for (const imap::FetchedMail& m : messages) {
    EMAIL_TRY(store_parsed(db, account_id, m.provider_message_id, m.folder, m.parsed, m.raw));
  }
  return save_states(db, account_id, states);
}

base::Result<void> store_imap(cache::Connection& db, const std::string& account_id,
                                   std::vector<imap::FetchedMail>&& messages,
                                   const std::vector<std::pair<std::string, cache::FolderState>>& states,
                                   const std::vector<imap::PresentUids>& present) {
  EMAIL_TRY(retire_renumbered(db, account_id, states));
  EMAIL_TRY(retire_missing(db, account_id, present));
  for (imap::FetchedMail& m : messages) {
    imap::FetchedMail taken = std::move(m);
    EMAIL_TRY(store_parsed(db, account_id, taken.provider_message_id, taken.folder, std::move(taken.parsed),
                           std::move(taken.raw)));
  }
  messages.clear();
  return save_states(db, account_id, states);
}

// All five keys are present in each payload; an absent optional becomes JSON null, so a listener
// can read any key without checking that it exists.
framework::Json sync_event(const std::string& account_id, const std::string& kind,
                           const std::optional<std::string>& folder,
                           const std::optional<std::string>& provider_message_id,
                           const std::optional<std::string>& message) {
  framework::Json payload = framework::Json::object();
  payload["accountId"] = account_id;
  payload["kind"] = kind;
  payload["folder"] = opt(folder);
  payload["providerMessageId"] = opt(provider_message_id);
  payload["message"] = opt(message);
  return payload;
}

void emit(const framework::AppHandle& app, const std::string& account_id, const std::string& kind,
          const std::optional<std::string>& folder, const std::optional<std::string>& provider_message_id,
          const std::optional<std::string>& message) {
  try {
    // The payload is built inside the try as well, so an exception from sync_event is swallowed
    // just like one from the delivery.
    app.emit("email-sync", sync_event(account_id, kind, folder, provider_message_id, message));
  } catch (...) {
    // A progress report that cannot be delivered never stops the run.
  }
}

}  // namespace email::sync
