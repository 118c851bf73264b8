#pragma once
// The cache side of a synchronisation run: the stored cursors it starts from, the storing of its
// messages and cursors, and the "email-sync" progress event.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app_handle.h"
#include "framework/json.h"
#include "base/result.h"
#include "src/email/cache.h"
#include "src/email/fetched.h"
#include "src/email/imap_sync.h"
#include "src/email/parse.h"

namespace email::sync {

/// The stored cursor of every folder of an IMAP account, in the database's order.
base::Result<std::vector<std::pair<std::string, cache::FolderState>>> folder_states(
    cache::Connection& db, const std::string& account_id);

/// The stored delta cursor of every folder of a Microsoft 365 account, in the database's order.
base::Result<std::vector<std::pair<std::string, std::optional<std::string>>>> graph_cursors(
    cache::Connection& db, const std::string& account_id);

/// Stores one fetched message and replaces its attachments (numbered from 0).
base::Result<void> store_parsed(cache::Connection& db, const std::string& account_id,
                                     const std::string& provider_message_id, const std::string& folder,
                                     const parse::ParsedMessage& parsed, const std::string& raw);

/// Stores a Microsoft 365 run: removals and messages in order, then the delta cursors.
base::Result<void> store_graph(cache::Connection& db, const std::string& account_id,
                                    const std::vector<graph::FetchedMail>& items,
                                    const std::vector<std::pair<std::string, std::string>>& cursors);

/// As store_parsed, taking the message's bytes over instead of copying them.
base::Result<void> store_parsed(cache::Connection& db, const std::string& account_id,
                                     const std::string& provider_message_id, const std::string& folder,
                                     parse::ParsedMessage&& parsed, std::string&& raw);

/// The lowest and highest UID that the cache holds, listed, for each IMAP folder of the account
/// under the folder's UIDVALIDITY in `states` (its stored cursors, as folder_states reads them).
base::Result<std::vector<std::pair<std::string, imap::HeldUids>>> held_uids(
    cache::Connection& db, const std::string& account_id,
    const std::vector<std::pair<std::string, cache::FolderState>>& states);

/// Stores an IMAP run: the old rows of a folder whose UIDVALIDITY changed marked vanished, and so
/// the held rows that a folder's presence search no longer found, then every message in fetch
/// order, then every folder state.
base::Result<void> store_imap(cache::Connection& db, const std::string& account_id,
                                   const std::vector<imap::FetchedMail>& messages,
                                   const std::vector<std::pair<std::string, cache::FolderState>>& states,
                                   const std::vector<imap::PresentUids>& present = {});

/// As store_imap, taking each message's bytes over as it is stored, so a batch's memory is
/// given back message by message.
base::Result<void> store_imap(cache::Connection& db, const std::string& account_id,
                                   std::vector<imap::FetchedMail>&& messages,
                                   const std::vector<std::pair<std::string, cache::FolderState>>& states,
                                   const std::vector<imap::PresentUids>& present = {});

/// The payload of the "email-sync" event; absent values as null.
framework::Json sync_event(const std::string& account_id, const std::string& kind,
                           const std::optional<std::string>& folder,
                           const std::optional<std::string>& provider_message_id,
                           const std::optional<std::string>& message);

/// Broadcasts an "email-sync" event; a failed delivery is dropped.
void emit(const framework::AppHandle& app, const std::string& account_id, const std::string& kind,
          const std::optional<std::string>& folder, const std::optional<std::string>& provider_message_id,
          const std::optional<std::string>& message);

}  // namespace email::sync
