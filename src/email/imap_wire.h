#pragma once
// The IMAP wire form: how our arguments are written and how the server's responses are read apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace email::imap {

/// One argument of a command as it goes on the wire.
struct Argument {
  bool literal = false;  ///< true: sent as a synchronising literal ({n}, wait for "+", bytes)
  std::string text;      ///< the quoted form, or the literal's bytes
};

/// A user name or password as an IMAP string: quoted (backslash and double quote escaped) when it
/// is 7-bit, a literal when it holds other bytes; a CR, LF or NUL fails with the "validate" text.
base::Result<Argument> string_argument(std::string_view value);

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
  bool dropped_literal = false;  ///< a literal above the size bound was passed over (read as "{0}")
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

/// The UIDVALIDITY of an untagged "* OK [UIDVALIDITY n]" response; none for any other response.
std::optional<std::uint32_t> parse_uid_validity(const Response& response);

/// The count of an untagged "* n EXISTS" response; none for any other response.
std::optional<std::uint32_t> parse_exists(const Response& response);

/// Adds the UIDs of an untagged "* SEARCH n n ..." response to `uids`; false for any other response.
bool parse_search(const Response& response, std::vector<std::uint32_t>& uids);

/// The counters of an untagged STATUS response that a synchronisation asks for.
struct StatusData {
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
};

/// Reads "* STATUS mailbox (UIDNEXT n UIDVALIDITY v ...)" apart; none for any other response or a
/// malformed one.
std::optional<StatusData> parse_status(const Response& response);

/// What one untagged FETCH response carries of what a synchronisation asks for.
struct FetchData {
  std::optional<std::uint32_t> uid;
  std::optional<std::string> body;  ///< the BODY[] bytes; none when absent, NIL or passed over
  /// A FETCH response ("* {number} FETCH") that cannot be taken apart: it gives no body, and its
  /// UID only when the UID item stood before the fault and could be read.
  bool malformed = false;
};

/// Reads "* n FETCH (...)" apart, taking the BODY[] bytes out of `response` without a copy;
/// none for any response that is not a FETCH.
std::optional<FetchData> parse_fetch(Response&& response);

/// Gathers bytes into responses: lines ending in CRLF, with literals announced by "{n}".
class ResponseAssembler {
 public:
  /// Bounds the size of one response.
  /// Bounds the size of one response. With `pass_over_large_literals`, a literal above the bound
  /// is read and dropped (the response goes on, marked), instead of failing the connection.
  explicit ResponseAssembler(std::size_t max_response_bytes, bool pass_over_large_literals = false)
      : max_(max_response_bytes), pass_over_(pass_over_large_literals) {}

  /// Adds received bytes.
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  /// The next complete response if the buffer holds one; an error text when it is too large.
  base::Result<std::optional<Response>> next();
  /// True when bytes of an unfinished response are waiting.
  bool partial() const { return !buffer_.empty() || !current_.empty(); }

 private:
  std::size_t max_;
  bool pass_over_;
  std::string buffer_;             // received, not yet consumed
  std::size_t scanned_ = 0;        // bytes of buffer_ known to hold no line feed
  std::string current_;            // the response being assembled
  std::size_t literal_left_ = 0;   // bytes of a literal still to copy into current_
  std::size_t discard_left_ = 0;   // bytes of a passed-over literal still to drop
  bool dropped_ = false;           // the response being assembled had a literal passed over
};

}  // namespace email::imap
