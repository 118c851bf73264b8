#pragma once
// Lossy UTF-8 decoding of response bodies.

#include <string>
#include <string_view>

namespace platform::http {

/// The bytes as UTF-8 text; each maximal invalid subsequence becomes U+FFFD (WHATWG decoder).
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform::http
