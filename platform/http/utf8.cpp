#include "platform/http/utf8.h"

#include "platform/text/utf8.h"

namespace platform::http {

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
    const text::Sequence seq = text::sequence_at(bytes, i);
    if (seq.valid) {
      out.append(bytes.data() + i, seq.length);
    } else {
      out += replacement;  // the maximal subpart is dropped; the offending byte is read again
    }
    i += seq.length;
  }
  return out;
}

}  // namespace platform::http
