#include "src/email/charset.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "base/utf8.h"
#include "src/email/charset_list.h"

namespace email::parse {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Valid UTF-8 as it stands; each invalid sequence as one U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes) {
  if (base::is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto seq = base::sequence_at(bytes, i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out += kReplacement;
    }
    i += seq.length;
  }
  return out;
}

/// Converts through iconv; a byte the converter refuses becomes U+FFFD and conversion goes on
/// with the next byte, a sequence cut short at the end becomes one U+FFFD. Whatever the converter
/// answers, the reading never goes past the end of the bytes: some refuse a text only after
/// taking all of it (glibc's ISO-2022-CN-EXT on a text ending in SO).
std::string convert(std::string_view bytes, iconv_t cd) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out(bytes.size() * 2 + 16, '\0');
  std::size_t written = 0;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* to = out.data() + written;
    std::size_t to_left = out.size() - written;
    const std::size_t r = iconv(cd, &in, &in_left, &to, &to_left);
    const int error = errno;
    written = static_cast<std::size_t>(to - out.data());
    if (r != static_cast<std::size_t>(-1)) break;
    if (error == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (out.size() - written < kReplacement.size()) out.resize(out.size() * 2);
    out.replace(written, kReplacement.size(), kReplacement);
    written += kReplacement.size();
    if (error == EILSEQ && in_left > 0) {
      ++in;
      --in_left;
    } else {
      in_left = 0;  // EINVAL: a sequence cut short by the end of the text
    }
  }
  // What a stateful charset (ISO-2022-JP and the like) still holds.
  for (;;) {
    char* to = out.data() + written;
    std::size_t to_left = out.size() - written;
    const std::size_t r = iconv(cd, nullptr, nullptr, &to, &to_left);
    written = static_cast<std::size_t>(to - out.data());
    if (r == static_cast<std::size_t>(-1) && errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  out.resize(written);
  return out;
}

}  // namespace

void append_latin1(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* converter) {
  iconv_t cd = iconv_open("UTF-8", converter);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out = convert(bytes, cd);
  iconv_close(cd);
  // What a converter gives that is not UTF-8 after all (glibc's UCS-4 passes code points past
  // U+10FFFF) becomes U+FFFD here.
  return replace_invalid_utf8(out);
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  const auto listed = listed_charset(charset);
  const CharsetReading reading = listed ? listed->reading : CharsetReading::undeclared;
  if (reading == CharsetReading::utf8) return replace_invalid_utf8(bytes);
  if (reading == CharsetReading::converted) {
    if (auto out = convert_to_utf8(bytes, listed->converter)) return std::move(*out);
  }
  if (base::is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  append_latin1(out, bytes);
  return out;
}

}  // namespace email::parse
