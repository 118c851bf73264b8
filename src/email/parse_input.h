#pragma once
// The copy of a raw message that the MIME library parses. The library decodes encoded words and
// RFC 2231 parameters on its own while it builds the message, with its own converter loop and a
// cache that keeps every label it is asked to name; the copy keeps from it every such text whose
// charset label is not on the closed list, and every "=?" when there are more than its decoder can
// take in linear time. The copy has the raw message's length, so each offset the library gives
// is an offset into the raw message too.

#include <cstddef>
#include <string>

namespace email::parse {

/// How the texts the library gives from a prepared copy are turned back into the raw ones.
struct CopyMarks {
  bool marked = false;  ///< some "=?" of the copy reads "=" followed by `mark`
  char mark = '~';      ///< a byte that follows no "=" in the raw message where one was free
};

/// Prepares the copy in place (the raw message's bytes on entry): every "=?" that starts an
/// encoded word under a label not spelled as a listed charset (all of them beyond a few hundred)
/// reads "=" + mark, so the library takes it for plain text; the charset and language of every
/// extended parameter of a Content-Type or Content-Disposition field whose charset is not listed
/// become "us" (or nothing), so that its value reads as undeclared. A message whose labels are
/// all listed is left as it is. Linear in the size.
CopyMarks prepare_library_copy(char* bytes, std::size_t size);

/// The text with each "=" + mark turned back into "=?".
std::string unmark(std::string text, const CopyMarks& marks);

}  // namespace email::parse
