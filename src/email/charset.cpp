#include "src/email/charset.h"

#include <gmime/gmime.h>

#include <iconv.h>

#include <cerrno>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"

namespace email::parse {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '"')) text.remove_suffix(1);
  return base::ascii_lowercase(text);
}

/// Labels that say nothing beyond "7-bit": the text is read as if it declared no charset.
bool declares_nothing(const std::string& label) {
  return label.empty() || label == "us-ascii" || label == "ascii" || label == "us" || label == "ansi_x3.4-1968" ||
         label == "iso646-us" || label == "646";
}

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
/// with the next byte, a sequence cut short at the end becomes one U+FFFD.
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
    if (error == EILSEQ) {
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

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  const std::string label = lower_trimmed(charset);
  if (label == "utf-8" || label == "utf8") return replace_invalid_utf8(bytes);
  if (!declares_nothing(label)) {
    // GMime's table turns aliases mail uses into iconv's names; its own opener is not used, as
    // it quietly answers some labels it does not know ("x-unknown") with a converter.
    iconv_t cd = iconv_open("UTF-8", g_mime_charset_iconv_name(label.c_str()));
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      std::string out = convert(bytes, cd);
      iconv_close(cd);
      // glibc's converters pass sequences past U+10FFFF (from its UTF-8 under labels such as
      // "utf#-8", from UCS-4 and UTF-32): what is not UTF-8 becomes U+FFFD here.
      return replace_invalid_utf8(out);
    }
  }
  if (base::is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  append_latin1(out, bytes);
  return out;
}

}  // namespace email::parse
