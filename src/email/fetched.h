#pragma once
// The items a provider's folder synchronisation hands to the storing step.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/email/parse.h"

namespace email::graph {

/// One item of a Microsoft 365 run: a fetched message, or a removal (only the ids are read then).
struct FetchedMail {
  std::string provider_message_id;
  std::string folder;     ///< the folder's display path, as listed
  std::string folder_id;  ///< the folder's id: a removal retires only the copy stored from it
  parse::ParsedMessage parsed;
  std::string raw;
  bool removed = false;
  /// Set when the step passed this message over: why, in a few words (never its content). Nothing
  /// is stored for it, but a removed one (gone from the server) retires its copy like a removal.
  /// With no message id it is a warning about the folder itself.
  std::string passed_over;
};

}  // namespace email::graph

namespace email::imap {

/// The provider message id of an IMAP message: "{uidvalidity}:{uid}:{folder}", unique within the
/// account (two folders may hold the same UID) and the same on every run of one UIDVALIDITY.
inline std::string message_id(std::int64_t uid_validity, std::int64_t uid, const std::string& folder) {
  return std::to_string(uid_validity) + ":" + std::to_string(uid) + ":" + folder;
}

/// What every message id of one UIDVALIDITY begins with.
inline std::string message_id_prefix(std::int64_t uid_validity) { return std::to_string(uid_validity) + ":"; }

/// The UID of `id` when it is a message id of `folder` whose UIDVALIDITY gives `prefix`
/// (message_id_prefix); none otherwise.
inline std::optional<std::int64_t> uid_in_message_id(std::string_view id, std::string_view prefix,
                                                     std::string_view folder) {
  if (id.substr(0, prefix.size()) != prefix || id.size() < prefix.size() + folder.size() + 2) return std::nullopt;
  if (id.substr(id.size() - folder.size()) != folder || id[id.size() - folder.size() - 1] != ':') return std::nullopt;
  const std::string_view digits = id.substr(prefix.size(), id.size() - folder.size() - 1 - prefix.size());
  std::int64_t uid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (ec != std::errc() || end != digits.data() + digits.size() || uid < 0) return std::nullopt;
  return uid;
}

/// One message of an IMAP run.
struct FetchedMail {
  std::string provider_message_id;
  std::string folder;
  parse::ParsedMessage parsed;
  std::string raw;
};

}  // namespace email::imap
