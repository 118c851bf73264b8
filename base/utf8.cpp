/*
 * Reads and writes UTF-8 by hand. One function judges the sequence at a position and says how far
 * to step; the validity check and the lossy conversion both move on by that length, after passing
 * runs of ASCII by a shorter way. The appender works in the other direction and picks the byte
 * count from the size of the value alone.
 */
#include "base/utf8.h"

#include <cstring>

namespace base {

Sequence sequence_at(std::string_view bytes, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char c = s[pos];
  if (c < 0x80) return {1, true, c};
  std::size_t need = 0;
  // The range of the second byte excludes overlongs (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so the range starts at C2. Those two, stray
  // continuation bytes and F5 upwards end in the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0xFFFD};
  }
  std::size_t j = pos + 1;
  std::size_t seen = 0;
  // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three bytes to
  // follow. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
  char32_t cp = c & (0x3F >> need);
  while (seen < need && j < n) {
    const unsigned char b = s[j];
    if (b < lo || b > hi) break;
    cp = (cp << 6) | (b & 0x3F);
    // The narrowed range holds for the second byte only.
    lo = 0x80;
    hi = 0xBF;
    ++seen;
    ++j;
  }
  // For E2 82 41 the length is 2, so the caller reads 41 next as a character of its own.
  if (seen != need) return {j - pos, false, 0xFFFD};
  return {j - pos, true, cp};
}

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: the common case for addresses, ids and dates.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // Copying allows any alignment of the text, and since the mask tests the top bit of all
      // eight bytes, byte order does not matter.
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      // Copy a run of ASCII at once.
      std::size_t j = i + 1;
      while (j < n && s[j] < 0x80) ++j;
      out.append(bytes.data() + i, j - i);
      i = j;
      continue;
    }
    const Sequence seq = sequence_at(bytes, i);
    if (seq.valid) {
      out.append(bytes.data() + i, seq.length);
    } else {
      out += replacement;  // the maximal subpart is dropped; the offending byte is read again
    }
    i += seq.length;
  }
  return out;
}

}  // namespace base
