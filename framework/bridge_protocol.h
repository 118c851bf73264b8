#pragma once
// What the shell and its web process extension say to each other over WebKit's user messages.
// Header only: the extension is built on its own and shares nothing else with the framework.
//
// Page to shell (each answered by exactly one reply):
//   "invoke"       (ay command, s frame URI, b main frame, ay JSON arguments)
//   "invoke-bytes" (ay command, s frame URI, b main frame, ay body); a large body travels in a
//                  sealed memory file, the first descriptor of the message, and `body` is empty
// Shell to page, the replies:
//   "answer"       (ay text): "v" + JSON of a value, or "e" + an error text
//   "bytes"        (ay bytes), or empty with the bytes in a sealed memory file as above
// Shell to page, unasked:
//   "event"        (s event name, ay JSON payload)
// Shell to the extension once, as its initialisation data:
//   (s front-end address, as remote URL patterns of every grant)

#include <glib.h>

#include <cstddef>
#include <string_view>

namespace framework::bridge_protocol {

inline constexpr const char* kInvoke = "invoke";
inline constexpr const char* kInvokeBytes = "invoke-bytes";
inline constexpr const char* kAnswer = "answer";
inline constexpr const char* kBytes = "bytes";
inline constexpr const char* kEvent = "event";

inline constexpr const char* kInvokeType = "(aysbay)";
inline constexpr const char* kAnswerType = "(ay)";
inline constexpr const char* kEventType = "(say)";
inline constexpr const char* kInitType = "(sas)";

/// Byte bodies and byte answers up to this size travel inside the message; larger ones in a
/// memory file, which crosses without being copied by the message channel.
inline constexpr std::size_t kInlineBytes = 256 * 1024;
/// The largest byte body or byte answer the bridge carries (1 GiB).
inline constexpr std::size_t kMaxBytes = std::size_t(1) << 30;
/// The text of the limit in error messages.
inline constexpr const char* kMaxBytesText = "1 GiB";

/// A byte-array parameter ("ay") holding a copy of the bytes.
inline GVariant* byte_variant(const void* data, std::size_t size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size ? data : "", size, 1);
}

/// The bytes of a byte-array parameter, valid while the parameter lives.
inline std::string_view variant_bytes(GVariant* v) {
  gsize n = 0;
  const auto* p = static_cast<const char*>(g_variant_get_fixed_array(v, &n, 1));
  return std::string_view(p ? p : "", n);
}

}  // namespace framework::bridge_protocol
