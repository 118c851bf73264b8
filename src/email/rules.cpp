/*
 * Turns loose text from settings, folders and messages into yes/no answers or fixed forms. A start
 * date is trimmed, split and checked once by parse_iso_date and valid_date, then written either as
 * an IMAP search term or as the stored date; the latter is the form received_on_or_after compares
 * against. Folder names and identities are trimmed and lower-cased by unicode_lower before
 * comparison. The free functions keep no state. RunGate alone does, and a run that try_start
 * admitted must call finish, or its account stays blocked.
 */
#include "src/email/rules.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <limits>

#include "base/ascii.h"
#include "base/white_space.h"

namespace email::rules {
namespace {

/// Reads one date piece: an optional "+" and one or more ASCII digits, within `max`.
bool parse_piece(std::string_view piece, std::uint64_t max, std::uint64_t& out) {
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  // Refuses an empty piece and a lone "+"; in "++5" the second sign fails below as a non-digit.
  if (piece.empty()) return false;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value at or below `max` before the next multiplication,
    // so a long run of digits stops early instead of wrapping around 64 bits.
    if (value > max) return false;
  }
  out = value;
  return true;
}

/// Removes every "<" and ">" at both ends.
std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

// Fixed English names, since IMAP dates use them whatever the locale; indexed by month - 1.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Compared with text that unicode_lower has processed, so an entry must be in lower case to match.
// The literal with "dos" is split because a hex escape would otherwise take the "d" as another
// digit.
constexpr std::array<std::string_view, 15> kUncheckedFolders = {
    "spam",
    "junk",
    "lixo",
    "trash",
    "deleted",
    "junk email",
    "deleted items",
    "deleted messages",
    "lixo eletronico",
    "lixo eletr\xC3\xB3nico",
    "itens excluidos",
    "itens exclu\xC3\xAD" "dos",
    "itens eliminados",
    "correio nao solicitado",
    "correio n\xC3\xA3o solicitado",
};

}  // namespace

std::string unicode_lower(std::string_view text) {
  // GLib's case mapping wants valid UTF-8; anything else is first repaired with replacement characters.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  // Copied before both GLib buffers are released; each of them is a separate allocation.
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

bool valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  // The month range must be settled before the table lookup below: month 0 would wrap to a huge
  // index.
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // So 2000-02-29 is accepted and 2100-02-29 is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  std::uint32_t last = kDays[month - 1] + ((month == 2 && leap) ? 1 : 0);
  return day <= last;
}

base::Result<Date> parse_iso_date(std::string_view text) {
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = text.find('-', start);
    std::string_view piece = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // Stops a fourth piece before it is written past the array; "2024-01-02-" ends here because
    // its last piece is empty but still counts.
    if (count == 3) return base::err(kBadSyncDate);
    pieces[count++] = piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return base::err(kBadSyncDate);
  std::uint64_t year = 0, month = 0, day = 0;
  // The limits match the target types, so the casts below lose nothing; 4294967297 is refused as a
  // month rather than becoming 1.
  if (!parse_piece(pieces[0], std::numeric_limits<std::int32_t>::max(), year) ||
      !parse_piece(pieces[1], std::numeric_limits<std::uint32_t>::max(), month) ||
      !parse_piece(pieces[2], std::numeric_limits<std::uint32_t>::max(), day)) {
    return base::err(kBadSyncDate);
  }
  Date date{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day)};
  if (!valid_date(date.year, date.month, date.day)) return base::err(kBadSyncDate);
  return date;
}

base::Result<std::string> imap_search_criteria(const std::optional<std::string>& since) {
  if (!since) return std::string("ALL");
  std::string_view trimmed = base::trim_white_space(*since);
  if (trimmed.empty()) return std::string("ALL");
  auto date = parse_iso_date(trimmed);
  if (!date.ok()) return base::err(date.error());
  char buffer[32];
  // The date has passed valid_date, so the month index is in range and the text fits the buffer:
  // "2024-3-5" gives "SINCE 05-Mar-2024".
  std::snprintf(buffer, sizeof buffer, "SINCE %02u-%s-%d", date->day, kMonths[date->month - 1], date->year);
  return std::string(buffer);
}

base::Result<std::optional<std::string>> normalize_sync_since(const std::optional<std::string>& since) {
  if (!since) return std::optional<std::string>();
  std::string_view trimmed = base::trim_white_space(*since);
  if (trimmed.empty()) return std::optional<std::string>();
  auto date = parse_iso_date(trimmed);
  if (!date.ok()) return base::err(date.error());
  char buffer[32];
  // Zero padding makes equal dates equal texts and lets them be ordered as bytes: "+2024-3-5" is
  // stored as "2024-03-05".
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", date->year, date->month, date->day);
  return std::optional<std::string>(buffer);
}

bool received_on_or_after(std::string_view received, std::string_view since) {
  // A time too short to hold a date counts as recent enough, so it does not exclude the message.
  if (received.size() < 10) return true;
  // Byte order equals date order only if both sides are zero-padded YYYY-MM-DD; "2024-03-05T10:00"
  // against "2024-03-05" compares equal and passes.
  return received.substr(0, 10).compare(since) >= 0;
}

bool folder_checked_by_default(std::string_view name, bool junk, bool trash) {
  if (junk || trash) return false;
  // Either separator may end the parent path, so "INBOX.Junk" and "INBOX/Junk" are both judged by
  // "Junk" alone.
  std::size_t cut = name.find_last_of("/.");
  std::string_view segment = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::string lowered = unicode_lower(base::trim_white_space(segment));
  for (std::string_view unchecked : kUncheckedFolders) {
    if (lowered == unchecked) return false;
  }
  return true;
}

std::optional<std::string> reconcile_vanished(const std::vector<StoredIdentity>& candidates,
                                              std::string_view message_id, std::string_view sender) {
  const std::string key = unicode_lower(strip_brackets(base::trim_white_space(message_id)));
  const std::string sender_key = unicode_lower(base::trim_white_space(sender));
  // Without this test, an empty id would match stored messages that have no Message-ID, leaving
  // the sender as the only evidence.
  if (key.empty() || candidates.empty()) return std::nullopt;
  for (const StoredIdentity& candidate : candidates) {
    if (!candidate.vanished) continue;
    std::string_view id = strip_brackets(base::trim_white_space(candidate.message_id));
    if (!base::equals_ascii_ci(id, key)) continue;
    // Both id and sender must agree; the earliest match in the caller's order wins.
    if (base::equals_ascii_ci(base::trim_white_space(candidate.sender), sender_key)) return candidate.provider_message_id;
  }
  return std::nullopt;
}

bool RunGate::try_start(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Test and record are one insertion under the lock, so of two simultaneous calls for an account
  // exactly one gets true.
  return running_.insert(account_id).second;
}

void RunGate::finish(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // To be called only by the run that was admitted: a refused caller that came here would release
  // the account while the other run is still working.
  running_.erase(account_id);
}

}  // namespace email::rules
