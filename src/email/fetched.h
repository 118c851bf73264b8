#pragma once
// The items a provider's folder synchronisation hands to the storing step.

#include <cstdint>
#include <string>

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

/// One message of an IMAP run.
struct FetchedMail {
  std::string provider_message_id;
  std::string folder;
  parse::ParsedMessage parsed;
  std::string raw;
};

}  // namespace email::imap
