#pragma once
// The one closed list of charsets the system's converter is ever asked for, by the text readers
// of this module and, through the labels left in a message, by the MIME library.

#include <optional>
#include <span>
#include <string_view>

namespace email::parse {

/// How text under a listed label is read.
enum class CharsetReading {
  undeclared,  ///< as if no charset were named: valid UTF-8 as UTF-8, anything else as Latin-1
  utf8,        ///< as UTF-8, each invalid sequence one U+FFFD
  converted,   ///< through the system converter named `converter`
};

/// One spelling of a listed charset as mail writes it.
struct ListedCharset {
  std::string_view label;      ///< the spelling, lower case
  const char* converter;       ///< the system converter's name for it (empty unless converted)
  CharsetReading reading;
};

/// Every spelling on the list, the charset's own name and its common aliases alike.
std::span<const ListedCharset> listed_charsets();

/// The listed charset a label names, matched as loosely as charset names are (case, blanks,
/// quotes and punctuation aside: "UTF_8", "\"utf-8\"" and "iso8859-1" are listed); none for any
/// other label, which is then read as undeclared text.
std::optional<ListedCharset> listed_charset(std::string_view label);

/// True when the label is spelled exactly as a listed one, case aside. Only such labels are left
/// for the MIME library to name: it hands them to the system converter as they stand.
bool spelled_as_listed(std::string_view label);

}  // namespace email::parse
