#pragma once
// The lawyer's portal credentials and the page's one preference, kept only in the operating
// system's secret store (service "tech.ostvik.quendra.zavuzu", users "credentials" and
// "preferences") as compact JSON objects; nothing is cached between calls.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/zavuzu/error.h"

namespace zavuzu {

/// The stored portal login, exactly as the page sent it.
struct ZavuzuCredentials {
  std::string username;
  std::string password;
};

/// The page's stored preference.
struct ZavuzuPreferences {
  bool fetch_unread = false;
};

}  // namespace zavuzu

namespace zavuzu::secrets {

inline constexpr const char* kService = "tech.ostvik.quendra.zavuzu";

/// One secret-store entry: a service and a user name.
struct Entry {
  std::string service;
  std::string user;
};

/// The credentials entry.
Entry credentials_entry();
/// The preferences entry.
Entry preferences_entry();

/// The stored credentials; none when no entry exists.
Result<std::optional<ZavuzuCredentials>> load();
/// Validates, then stores the credentials.
Result<void> save(const ZavuzuCredentials& credentials);
/// Deletes the stored credentials (a missing entry is success); the preference stays.
Result<void> clear();
/// The stored preference; fetchUnread false when none is stored.
Result<ZavuzuPreferences> load_preferences();
/// Stores the preference.
Result<void> save_preferences(const ZavuzuPreferences& preferences);

/// Reads a stored credentials text strictly; the error describes the fault and its position,
/// never the content.
base::Result<ZavuzuCredentials> parse_credentials(std::string_view text);
/// Reads a stored preference text strictly.
base::Result<ZavuzuPreferences> parse_preferences(std::string_view text);
/// {"username":...,"password":...}, compact.
base::Result<std::string> serialize_credentials(const ZavuzuCredentials& credentials);
/// {"fetchUnread":...}, compact.
base::Result<std::string> serialize_preferences(const ZavuzuPreferences& preferences);

}  // namespace zavuzu::secrets
