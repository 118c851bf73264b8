#pragma once
// The IMAP wire form: how our arguments are written and how the server's responses are read apart.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace email::imap {

/// One argument of a command as it goes on the wire.
struct Argument {
  bool literal = false;  ///< true: sent as a synchronising literal ({n}, wait for "+", bytes)
  std::string text;      ///< the quoted form, or the literal's bytes
};

/// A user name or password as an IMAP string: quoted (backslash and double quote escaped) when it
/// is 7-bit, a literal when it holds other bytes; a CR, LF or NUL fails with the "validate" text.
framework::Result<Argument> string_argument(std::string_view value);

/// "validate: invalid character in input: '{c}'" for the first refused character, or none.
std::optional<std::string> validate_string(std::string_view value);

/// The display form of a mailbox name sent in modified UTF-7; none when it does not decode.
std::optional<std::string> decode_modified_utf7(std::string_view name);

/// What kind of response the server sent.
enum class ResponseKind { Untagged, Continuation, Tagged };

/// One complete response; `bytes` has the line(s) without the final CRLF, literals inlined as
/// "{n}" CRLF and their n bytes.
struct Response {
  ResponseKind kind = ResponseKind::Untagged;
  std::string tag;    ///< the tag of a tagged response
  std::string bytes;  ///< the whole response
};

/// The status part of a tagged (or untagged status) response.
struct Completion {
  std::string status;                ///< "OK", "NO", "BAD", "BYE" or "PREAUTH", upper-cased
  std::optional<std::string> code;   ///< what stood between "[" and "]"
  std::optional<std::string> text;   ///< the human-readable rest
};

/// Classifies a complete response by its first token.
Response classify(std::string bytes);

/// The status, code and text of a tagged response (after its tag) or of "* OK ...".
Completion completion_of(const Response& response);

/// The IMAP failure text of a tagged NO or BAD: "no response: code: …, info: …".
std::string failure_text(const Completion& completion);

/// An untagged LIST response read apart.
struct ListEntry {
  std::vector<std::string> attributes;  ///< name attributes as sent ("\HasNoChildren")
  std::optional<std::string> delimiter;  ///< the hierarchy delimiter, none for NIL
  std::string name;                      ///< the mailbox name as sent (quotes and escapes removed)
};

/// The entry of "* LIST (...) delim name"; none for any other response or a malformed one.
std::optional<ListEntry> parse_list(const Response& response);

/// Gathers bytes into responses: lines ending in CRLF, with literals announced by "{n}".
class ResponseAssembler {
 public:
  /// Bounds the size of one response.
  explicit ResponseAssembler(std::size_t max_response_bytes) : max_(max_response_bytes) {}

  /// Adds received bytes.
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  /// The next complete response if the buffer holds one; an error text when it is too large.
  framework::Result<std::optional<Response>> next();
  /// True when bytes of an unfinished response are waiting.
  bool partial() const { return !buffer_.empty() || !current_.empty(); }

 private:
  std::size_t max_;
  std::string buffer_;            // received, not yet consumed
  std::string current_;           // the response being assembled
  std::size_t literal_left_ = 0;  // bytes of a literal still to copy into current_
};

}  // namespace email::imap
