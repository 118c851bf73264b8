#pragma once
// The small decisions around a synchronisation: start dates, IMAP search criteria, default folder
// choice, recognition of a message that returns under a new id, and the per-account run gate.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace email::rules {

/// A calendar date as parsed from "YYYY-MM-DD".
struct Date {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  bool operator==(const Date&) const = default;
};

/// The identity of one stored message that is marked vanished.
struct StoredIdentity {
  std::string provider_message_id;
  std::string message_id;  // empty when the stored message has no Message-ID
  std::string sender;
  bool vanished = true;
};

/// The error text of every refused start date.
inline constexpr const char* kBadSyncDate = "sync date must be YYYY-MM-DD";

/// True when the three form a Gregorian date with a year from 1970 to 9999.
bool valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day);

/// Reads "year-month-day" (each an optional "+" and decimal digits); "sync date must be YYYY-MM-DD" otherwise.
base::Result<Date> parse_iso_date(std::string_view text);

/// "ALL" for no start date, else "SINCE DD-Mon-YYYY".
base::Result<std::string> imap_search_criteria(const std::optional<std::string>& since);

/// The start date as stored ("YYYY-MM-DD"), or none for an absent or blank one.
base::Result<std::optional<std::string>> normalize_sync_since(const std::optional<std::string>& since);

/// True when the received time (its first ten bytes) falls on or after the start date.
bool received_on_or_after(std::string_view received, std::string_view since);

/// True when a folder of this name is chosen by default for synchronisation.
bool folder_checked_by_default(std::string_view name, bool junk, bool trash);

/// The provider message id of the first vanished candidate with this Message-ID and sender.
std::optional<std::string> reconcile_vanished(const std::vector<StoredIdentity>& candidates,
                                              std::string_view message_id, std::string_view sender);

/// Lower-cases a UTF-8 text with full Unicode case mapping.
std::string unicode_lower(std::string_view text);

/// The accounts whose synchronisation is running; admits one run per account at a time.
class RunGate {
 public:
  /// True when the id was absent and is now recorded; false when it is already running.
  bool try_start(const std::string& account_id);
  /// Forgets the id; an id that is not recorded is no error.
  void finish(const std::string& account_id);

 private:
  // Only a set insertion or removal runs under the lock; if one ever threw, the set would be
  // unchanged and the lock released by the guard, so no account could be admitted twice.
  std::mutex mutex_;
  std::set<std::string> running_;
};

}  // namespace email::rules
