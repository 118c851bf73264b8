#pragma once
// UTF-8 checks and encoding shared by the modules that read or write text byte by byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

/// One step of reading UTF-8: how many bytes the sequence at a position takes and whether it is well-formed.
struct Sequence {
  std::size_t length = 1;  ///< bytes of the well-formed sequence, or of its longest valid start (at least 1)
  bool valid = true;       ///< false for a stray, truncated, overlong, surrogate or out-of-range sequence
  char32_t code_point = 0;  ///< the scalar value of a well-formed sequence; U+FFFD for an invalid one
};

/// The sequence starting at `bytes[pos]` (pos < bytes.size()); an invalid one covers its maximal
/// valid start only, so the next read begins at the byte that broke it (as the WHATWG decoder does).
Sequence sequence_at(std::string_view bytes, std::size_t pos);

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view bytes);

/// Appends the UTF-8 form of a Unicode scalar value (at most U+10FFFF, no surrogate); callers that
/// take code points from outside apply their own replacement rule first.
void append_utf8(std::string& out, std::uint32_t cp);

/// The bytes as UTF-8 text; each maximal invalid subsequence becomes U+FFFD (WHATWG decoder).
std::string utf8_lossy(std::string_view bytes);

}  // namespace base
