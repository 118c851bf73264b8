#include "platform/secret_store/secret_store.h"

#include <atomic>
#include <keyutils.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "base/os_error.h"
#include "base/utf8.h"

namespace platform::secret_store {
namespace {

constexpr const char* kKeyType = "user";
// Limits of the kernel's "user" key type and of key descriptions.
constexpr std::size_t kMaxDescription = 4095;
constexpr std::size_t kMaxPayload = 32767;

/// The store's text for a failure of the operating system.
std::string platform_failure(int error) {
  return "Platform secure storage failure: " + base::os_error_text(error);
}

/// True for the reports that mean "this entry is not there for us".
bool is_missing(int error) {
  return error == ENOKEY || error == EKEYEXPIRED || error == EKEYREVOKED || error == EACCES;
}

/// Percent-escapes the separator and the escape character so that descriptions stay unambiguous.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

/// The user's persistent keyring, linked into the session keyring so that its keys are
/// possessed; nullopt when the kernel has none for us.
std::atomic<bool> g_session_only{false};

std::optional<key_serial_t> persistent_keyring() {
  if (g_session_only.load()) return std::nullopt;
  long id = keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING);
  if (id < 0) return std::nullopt;
  return static_cast<key_serial_t>(id);
}

/// Finds the key of the description: first in the persistent keyring, which holds the value set
/// last from any session, then through the session keyring. A negative errno value when it
/// cannot be found.
long find_key(const std::string& description) {
  if (auto persistent = persistent_keyring()) {
    long found = keyctl_search(*persistent, kKeyType, description.c_str(), 0);
    if (found >= 0) return found;
    int error = errno;
    if (!is_missing(error)) return -error;
  }
  long id = keyctl_search(KEY_SPEC_SESSION_KEYRING, kKeyType, description.c_str(), 0);
  if (id >= 0) return id;
  return -errno;
}

}  // namespace

void use_session_keyring_only(bool only) { g_session_only.store(only); }

std::string key_description(std::string_view service, std::string_view user) {
  return "quendra-secret:" + escape(service) + ":" + escape(user);
}

base::Result<std::optional<std::string>> get(std::string_view service, std::string_view user) {
  const std::string description = key_description(service, user);
  long id = find_key(description);
  if (id < 0) {
    int error = static_cast<int>(-id);
    if (is_missing(error)) return std::optional<std::string>();
    return base::err(platform_failure(error));
  }
  void* buffer = nullptr;
  int length = keyctl_read_alloc(static_cast<key_serial_t>(id), &buffer);
  if (length < 0) {
    int error = errno;
    if (is_missing(error)) return std::optional<std::string>();
    return base::err(platform_failure(error));
  }
  std::string value(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
  // The buffer held a secret: wipe it before it goes back to the allocator.
  explicit_bzero(buffer, static_cast<std::size_t>(length));
  std::free(buffer);
  if (!base::is_utf8(value)) {
    explicit_bzero(value.data(), value.size());
    return base::err("Data is not UTF-8 encoded");
  }
  return std::optional<std::string>(std::move(value));
}

base::Result<void> set(std::string_view service, std::string_view user, std::string_view secret) {
  const std::string description = key_description(service, user);
  key_serial_t id = add_key(kKeyType, description.c_str(), secret.data(), secret.size(), KEY_SPEC_SESSION_KEYRING);
  if (id < 0) {
    int error = errno;
    if (error == EINVAL) {
      if (secret.empty() || secret.size() > kMaxPayload) {
        return base::err("Attribute password is invalid: rejected by platform");
      }
      if (description.size() > kMaxDescription) {
        return base::err("Attribute description is invalid: rejected by platform");
      }
    }
    if (error == ENOKEY || error == EKEYEXPIRED || error == EKEYREVOKED) {
      return base::err("No matching entry found in secure storage");
    }
    return base::err(platform_failure(error));
  }
  // Keep the entry beyond this login session where the kernel offers a persistent keyring; a
  // failure to link leaves the entry in the session keyring, which is still a working store.
  if (auto persistent = persistent_keyring()) keyctl_link(id, *persistent);
  return {};
}

base::Result<bool> remove(std::string_view service, std::string_view user) {
  const std::string description = key_description(service, user);
  // An older session may still hold a key of its own under the description: remove each one
  // found until none is left (a bounded number of rounds).
  bool removed = false;
  for (int round = 0; round < 8; ++round) {
    long id = find_key(description);
    if (id < 0) {
      int error = static_cast<int>(-id);
      if (is_missing(error)) return removed;
      return base::err(platform_failure(error));
    }
    // Invalidation takes the key out of every keyring that links it (session and persistent).
    if (keyctl_invalidate(static_cast<key_serial_t>(id)) < 0) {
      int error = errno;
      if (is_missing(error)) return removed;
      return base::err(platform_failure(error));
    }
    removed = true;
  }
  return removed;
}

}  // namespace platform::secret_store
