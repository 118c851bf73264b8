#pragma once
// Header texts as real clients write them: folded lines, RFC 2047 encoded words (often split
// across several words, sometimes in the middle of a character) and raw 8-bit bytes.

#include <optional>
#include <string>
#include <string_view>

namespace email::parse {

/// The header's text as UTF-8: unfolded, trimmed, every encoded word decoded on its own (the
/// blanks between two adjacent encoded words dropped; adjacent words of one charset joined before
/// conversion, so a character split across them survives) and each other word taken as UTF-8
/// when it is valid UTF-8, as Latin-1 otherwise.
std::string decode_header_text(std::string_view raw);

/// The bytes of the "Q" encoded text of an encoded word: "_" is a space, "=XX" a byte; a stray
/// "=" stays as written.
std::string decode_q(std::string_view text);

/// The value of the parameter `name` (matched without regard to case) of a structured header
/// value such as "attachment; filename=\"a b.pdf\"", unquoted and unfolded but not decoded; none
/// when the header has no parameter of exactly that name (an RFC 2231 "name*" form is not it).
std::optional<std::string> raw_parameter(std::string_view header_value, std::string_view name);

/// The value of the RFC 2231 parameter `name` (matched without regard to case) of a structured
/// header value: "name*" or the pieces "name*0*", "name*1", ... joined in order, percent-escapes
/// decoded in the extended ones, read under the charset the first names (as to_utf8 reads it:
/// unlisted or none is undeclared); none when the header has no such parameter.
std::optional<std::string> extended_parameter(std::string_view header_value, std::string_view name);

}  // namespace email::parse
