#pragma once
// Unicode white space (the White_Space property) in UTF-8 text.

#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace base {

/// True for the characters with the Unicode White_Space property.
inline bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// The length in bytes of the white-space character at `pos` (pos < text.size()), or 0 when the
/// character there is none or is not well-formed UTF-8.
inline std::size_t white_space_length(std::string_view text, std::size_t pos) {
  const Sequence seq = sequence_at(text, pos);
  return seq.valid && is_unicode_white_space(seq.code_point) ? seq.length : 0;
}

/// Steps `pos` (pos < text.size()) past the character there and answers whether it is white space;
/// a byte that is not well-formed UTF-8 is a character of its own, and no white space.
inline bool next_is_white_space(std::string_view text, std::size_t& pos) {
  const Sequence seq = sequence_at(text, pos);
  pos += seq.length;
  return seq.valid && is_unicode_white_space(seq.code_point);
}

/// The text without the white-space characters at both ends; a byte that is not well-formed UTF-8
/// is no white space, so it stays.
inline std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = white_space_length(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = start;  // where the last character that is no white space ends
  for (std::size_t i = start; i < text.size();) {
    if (!next_is_white_space(text, i)) end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace base
