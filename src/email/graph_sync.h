#pragma once
// The Microsoft 365 side of a synchronisation run: one step per selected folder, either a page of
// its change feed (delta) or a page of older messages (backfill), within one budget of items.
//
// Each run first takes a page of every selected folder's change feed, in listing order, then
// spends what the budget leaves on the older messages of folders too big for their first delta
// page. The cursor forms are those of graph_cursor.h. A link or stored cursor is requested only
// under the Graph base; an expired one (410 Gone), or a stored one outside the base, restarts the
// folder's change feed (a link kept beside a backfill is dropped instead). A message that cannot
// be had (gone, refused, empty, too big or unreadable) is passed over; the service's own faults
// fail the run.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "src/email/fetched.h"
#include "src/email/graph_folders.h"
#include "src/email/graph_settings.h"
#include "src/email/secrets.h"

namespace email::graph {

/// A delta page of this many items or more without a next-page link goes on as a backfill once
/// all its items are taken.
inline constexpr std::size_t kBackfillSwitch = 5000;

/// What one call gives: the items in fetch order, one cursor per stepped folder ("" = finished)
/// and the secret after the renewal.
struct SyncResult {
  std::vector<FetchedMail> items;
  std::vector<std::pair<std::string, std::string>> cursors;
  EmailSecret secret;
};

/// What one folder step gives.
struct StepResult {
  std::vector<FetchedMail> items;
  std::optional<std::string> cursor;
};

/// The first delta address of a folder: its change feed, filtered from the start date when given.
std::string initial_delta_url(const Settings& settings, const std::string& folder_id,
                              const std::optional<std::string>& since);

/// The backfill address: newest first, `page_size` messages received before `before` (or at it,
/// when `inclusive`).
std::string backfill_url(const Settings& settings, const std::string& folder_id, const std::string& before,
                         const std::optional<std::string>& since, std::size_t page_size, bool inclusive = false);

/// One step of one folder with the access token, within `budget` items: a page of its change
/// feed, then a page of its backfill with what the budget leaves.
base::Result<StepResult> sync_folder(const Settings& settings, const std::string& access_token,
                                          const GraphFolder& folder, const std::optional<std::string>& cursor,
                                          const std::optional<std::string>& since, std::size_t budget);

/// Renews the token when due, lists the folder tree and steps the selected folders in listing
/// order until `limit` items are taken.
base::Result<SyncResult> sync_folders(const Settings& settings, const EmailSecret& secret,
                                           const std::vector<std::string>& selected,
                                           const std::vector<std::pair<std::string, std::optional<std::string>>>& stored,
                                           const std::optional<std::string>& since, std::size_t limit);

}  // namespace email::graph
