#pragma once
// The stored cursor of one Microsoft 365 folder: where its change feed goes on, and where the
// walk through its older messages (the backfill) stands.
//
// The grammar of every stored cursor text (absent or "" = start afresh):
//
//   cursor    = link | backfill | resume | state
//   link      = a Graph next-page or delta address, requested as it stands
//   backfill  = "backfill:" { "backfill:" } [ "<" ] date-time
//               older messages remain: those received at or before date-time (the "<" of
//               earlier versions is read the same way), none of that second taken yet
//   resume    = "resume:" count ":" length ":" id address
//               the page at address was cut after its item id (length bytes); earlier versions
//               wrote it, and it is read on: the step goes on after that item
//   state     = "graph:" { part }
//   part      = tag length ":" bytes        (length = decimal count of the bytes that follow)
//   tag       = "f"   the change feed's page (a link; empty bytes = the folder's first delta page)
//             | "e"   an id already examined on that page (a page larger than asked for)
//             | "b"   backfill: messages received at or before this date-time remain
//             | "B"   backfill: only those received before it (the rest of that second was left)
//             | "k"   an id received at the backfill's date-time and already taken
//
// A state without "f" has no change feed to follow (its backfill ends in a fresh start); with
// both "f" and a backfill, the link is the feed kept beside the backfill of a folder too big for
// its first delta page. Each part is bounded (below); a text that breaks the grammar or a bound
// reads as no cursor, so the folder starts afresh. Reading is linear in the text.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace email::graph {

/// Bounds of a stored cursor's parts.
inline constexpr std::size_t kMaxCursorLink = std::size_t{1} << 20;
inline constexpr std::size_t kMaxCursorId = 4096;
inline constexpr std::size_t kMaxExaminedIds = 10000;
inline constexpr std::size_t kMaxKnownIds = 1000;

/// Where a folder's change feed goes on.
struct FeedPosition {
  std::string address;                ///< the page to request; "" = the folder's first delta page
  std::vector<std::string> examined;  ///< ids already examined on that page, in any order
  /// A cut page of an earlier version: go on after this item (its position when it has no id).
  std::optional<std::pair<std::size_t, std::string>> after;
  bool operator==(const FeedPosition&) const = default;
};

/// Where the walk through a folder's older messages, newest first, stands.
struct BackfillPosition {
  std::string before;              ///< a received date-time
  bool strict = false;             ///< only messages received before it remain
  std::vector<std::string> known;  ///< ids received at `before` already taken
  bool operator==(const BackfillPosition&) const = default;
};

struct FolderCursor {
  std::optional<FeedPosition> feed;          ///< absent: no change feed to follow
  std::optional<BackfillPosition> backfill;  ///< absent: no older messages to walk
  bool operator==(const FolderCursor&) const = default;
};

/// Reads a stored cursor; absent, empty or unreadable gives the fresh start (the first delta page).
FolderCursor read_cursor(const std::optional<std::string>& text);

/// Writes a cursor in the shortest form that says it: "" for the fresh start, a bare link or
/// "backfill:{date-time}" where they suffice, else the state form.
std::string write_cursor(const FolderCursor& cursor);

}  // namespace email::graph
