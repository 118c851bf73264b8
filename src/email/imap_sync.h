#pragma once
// Synchronising IMAP folders: the next batch of one folder over an open session, newest first,
// with the folder's new cursor; and the run's loop over the selected folders of one connection.
//
// A folder's cursor covers the UIDs from `backfill_uid` to `highest_uid`, except the gaps its
// `delta_cursor` lists as "uid-gaps:{lo}-{hi},..." (UIDs strictly between lo and hi not taken yet):
// a burst of new mail larger than one batch leaves such a gap below the newest messages it took.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "src/email/cache.h"
#include "src/email/fetched.h"
#include "src/email/imap.h"

namespace email::imap {

/// A message of the batch that the folder's cursor moves past without storing it: a fault that
/// belongs to that message alone (empty, unreadable or too big, or its FETCH failing on its own).
struct PassedOver {
  std::string folder;
  std::string message_id;
  std::string reason;  ///< what went wrong, never a byte of the message
};

/// The UIDs the cache holds for a folder under one UIDVALIDITY, from the lowest to the highest.
struct HeldUids {
  std::int64_t uid_validity = 0;
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
};

/// What a completed `UID SEARCH UID {lowest}:{highest}` found of a folder's held UIDs: a held UID
/// in that range and not among `uids` is no longer on the server.
struct PresentUids {
  std::string folder;
  HeldUids held;
  std::vector<std::int64_t> uids;
};

/// One folder's batch and its new cursor; or, when the server refused the folder, its failure
/// text alone (nothing of the folder is kept, and its stored cursor stays).
struct FolderBatch {
  std::vector<FetchedMail> messages;
  cache::FolderState state;
  std::vector<PassedOver> passed_over;
  std::optional<std::string> refused;
  std::optional<PresentUids> present;  ///< when the held UIDs were looked for
};

/// A run's fetched messages in fetch order, the new cursors in the order the folders went, the
/// messages the cursors move past unstored, and the folders the server refused (with its text).
struct MailboxBatch {
  std::vector<FetchedMail> messages;
  std::vector<std::pair<std::string, cache::FolderState>> states;
  std::vector<PassedOver> passed_over;
  std::vector<std::pair<std::string, std::string>> refused;
  std::vector<PresentUids> present;
  std::vector<std::string> unlisted;  ///< selected folders the server did not list
};

/// A new logged-in session to the same server, for fetching again what a failed batch left.
using Reconnect = std::function<base::Result<Session>()>;

/// The UIDs still to take below the newest, as (lo, hi) open intervals, from a stored cursor text.
std::vector<std::pair<std::int64_t, std::int64_t>> read_gaps(const std::optional<std::string>& cursor);

/// The cursor text of the gaps; none when there are none.
std::optional<std::string> write_gaps(const std::vector<std::pair<std::int64_t, std::int64_t>>& gaps);

/// What a folder's step takes: its new mail (above the newest taken) only, or everything in turn.
enum class Take { Everything, NewOnly };

/// Which of the UIDs (any order) to take with at most `limit` taken, newest first, and the cursor
/// that covers them (its UIDVALIDITY as given). With NewOnly only UIDs above the cursor's newest
/// are taken (every UID of a fresh cursor), and the gaps and older mail stay as they were.
std::pair<std::vector<std::int64_t>, cache::FolderState> pick(std::vector<std::int64_t> uids,
                                                               const cache::FolderState& cursor, std::size_t limit,
                                                               Take take = Take::Everything);

/// Selects `folder` and fetches its next batch of at most `limit` messages with BODY.PEEK[]
/// (nothing is marked seen), in one UID FETCH. A message that is empty, unreadable or above the
/// size bound is passed over. When that FETCH ends NO or loses the connection (or carries a
/// response that cannot be taken apart), the UIDs it did not deliver are fetched again one per
/// command on a connection from `reconnect` (a new one for each lost connection), and a UID that
/// fails alone is passed over; `session` is then the last of those connections. Without
/// `reconnect` a lost connection fails the call. With `held` (the UIDs the cache holds under the
/// folder's present UIDVALIDITY), one date-free `UID SEARCH UID {lowest}:{highest}` tells which of
/// them are still there; nothing is told from an empty answer while SELECT reported messages. A
/// NO or BAD completion of SELECT or UID SEARCH, and a BAD one of the batch FETCH (or a NO without
/// `reconnect`), refuse the folder: the batch holds that failure text alone.
base::Result<FolderBatch> sync_folder(Session& session, const std::string& folder,
                                           const std::optional<cache::FolderState>& stored,
                                           const std::optional<std::string>& since, std::size_t limit,
                                           const Reconnect& reconnect = {}, Take take = Take::Everything,
                                           const std::optional<HeldUids>& held = std::nullopt);

/// Logs in, lists the folders and synchronises the selected ones while the budget of `limit`
/// messages lasts, then logs out. It first asks each selected folder's STATUS (UIDNEXT and
/// UIDVALIDITY); then, in listing order, takes the new mail of every folder that has any, before
/// the rest of the budget goes to gaps and older mail, again in listing order (where every other
/// folder is looked at, as before). A folder the server refuses is passed over; any other failure
/// (the connection, the login, a response that cannot be read) fails the call. For each folder
/// stepped whose UIDs the cache holds (`held`), the run asks which of them the server still has.
base::Result<MailboxBatch> sync_folders(const std::string& host, const std::string& username,
                                             const std::string& password, const std::vector<std::string>& selection,
                                             const std::vector<std::pair<std::string, cache::FolderState>>& stored,
                                             const std::optional<std::string>& since, std::size_t limit,
                                             const Options& options,
                                             const std::vector<std::pair<std::string, HeldUids>>& held = {});

}  // namespace email::imap
