#pragma once
// The operating system's secret store: one entry per (service, user), kept as a key of type "user"
// in the session keyring and linked into the user's persistent keyring when the kernel has one.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::secret_store {

/// The stored secret of (service, user); nullopt when there is no entry (missing, expired,
/// revoked or not accessible).
base::Result<std::optional<std::string>> get(std::string_view service, std::string_view user);

/// Creates the entry of (service, user) or replaces its value.
base::Result<void> set(std::string_view service, std::string_view user, std::string_view secret);

/// Removes the entry of (service, user); false when there was none.
base::Result<bool> remove(std::string_view service, std::string_view user);

/// Keeps every entry in the session keyring only, never reaching the user's persistent keyring
/// (process-wide; for test runs, whose fresh session keyring must not touch the user's keys).
void use_session_keyring_only(bool only);

/// The key description under which (service, user) is filed; stable across versions.
std::string key_description(std::string_view service, std::string_view user);

}  // namespace platform::secret_store
