#pragma once
// Reading the text of a message part or of an encoded word as UTF-8 without losing a byte.

#include <optional>
#include <string>
#include <string_view>

namespace email::parse {

/// The bytes as UTF-8 under the charset they declare. Without a charset, with "us-ascii" (the
/// MIME default, which real clients write over 8-bit text) or with one that is not on the closed
/// list (charset_list.h), bytes that are valid UTF-8 are read as UTF-8 and any others as Latin-1.
/// In a listed charset, every byte that is invalid there becomes U+FFFD. NUL bytes are kept.
std::string to_utf8(std::string_view bytes, std::string_view charset);

/// The bytes converted to UTF-8 by the system converter of that name (to_utf8 asks it only for
/// listed charsets): each byte it refuses becomes U+FFFD, a sequence cut short at the end one
/// U+FFFD, and nothing past the bytes is ever read. None when the system has no such converter.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* converter);

/// Appends the bytes read as Latin-1 (each byte one code point).
void append_latin1(std::string& out, std::string_view bytes);

}  // namespace email::parse
