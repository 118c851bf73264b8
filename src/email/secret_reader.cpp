// The strict reader of stored mailbox secrets: a JSON object tagged by "kind" (or the array form
// [kind, field, field, field]), with the fault descriptions and positions its callers rely on.
// Fault texts never quote member values, which may be secrets.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/position.h"
#include "base/utf8.h"
#include "src/email/secrets.h"

namespace email::secrets {
namespace {

// Declared ahead because Content and Member contain each other; a vector member may name a type
// that is still incomplete.
struct Member;

/// A parsed JSON value of a member the variant reads later.
struct Content {
  // Selects which field below is meaningful. Bool and F64 carry no value, because the variants
  // accept only strings and integers and a fault needs just the kind.
  enum class Kind { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string s;
  std::vector<Content> seq;
  std::vector<Member> map;  // a vector of pairs would need Content complete here
};

/// One member of an object value.
struct Member {
  // Repeated keys inside a nested object are kept as separate members and not refused.
  std::string key;
  Content value;
};

/// A fault of the stored text; thrown inside the reader only.
struct ReadFault {
  // Already complete, including the position if there is one; from_stored_text hands it on
  // unchanged.
  std::string text;
};

/// The short description of a value's kind.
const char* found(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null:
      return "null";
    case Content::Kind::Bool:
      return "boolean";
    case Content::Kind::U64:
    case Content::Kind::I64:
      return "integer";
    case Content::Kind::F64:
      return "floating point";
    case Content::Kind::String:
      return "string";
    case Content::Kind::Seq:
      return "sequence";
    case Content::Kind::Map:
      return "map";
  }
  return "value";
}

enum class Kind { Imap, Graph };

/// Nesting deeper than this many arrays and objects is refused.
constexpr int kMaxDepth = 128;

// Reads one text in a single forward pass and gives up at the first fault by throwing. Members
// other than "kind" are held as Content until the object closes, because the tag that says how to
// interpret them may come last. After a fault the position and depth are left as they were, so an
// instance serves one text only.
class Reader {
 public:
  // Keeps a view, not a copy: the caller's bytes must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  /// Reads the whole text as a secret.
  EmailSecret read() {
    skip_ws();
    EmailSecret secret;
    int c = peek();
    if (c == '{') {
      secret = read_tagged_object();
    } else if (c == '[') {
      secret = read_tagged_array();
    } else {
      Content value = read_value();  // faults of its own first ("expected value", EOF)
      // The value has been consumed, so the position is just past it; the text 12 is reported as
      // an integer.
      fail_here(std::string("invalid type: ") + found(value) + ", expected internally tagged enum EmailSecret");
    }
    skip_ws();
    // Checked after the variant is built, so a missing or mistyped member is reported before any
    // trailing text.
    if (pos_ < text_.size()) fail_peek("trailing characters");
    return secret;
  }

 private:
  // ---- positions and faults ----

  [[noreturn]] void fail_at(std::size_t index, const std::string& message) const {
    throw ReadFault{message + base::at_line_column(text_, index)};
  }
  /// A fault where the reader stands.
  [[noreturn]] void fail_here(const std::string& message) const { fail_at(pos_, message); }
  /// A fault at the byte the reader is looking at (counted as read).
  [[noreturn]] void fail_peek(const std::string& message) const {
    // The cap keeps the position inside the text at its end: at offset 5 of 5 bytes it reports 5,
    // not 6.
    fail_at(std::min(text_.size(), pos_ + 1), message);
  }
  /// A fault of a member's value, which has no position.
  [[noreturn]] static void fail_plain(const std::string& message) { throw ReadFault{message}; }

  // The cast keeps byte 0xFF apart from the end marker -1, which it would equal where char is
  // signed.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  void enter() {
    // Bounds the recursion through read_value, read_seq and read_map, so deep input ends in a
    // fault rather than a stack overflow. The outer tagged object or array counts too, which
    // leaves 127 levels for its values.
    if (++depth_ > kMaxDepth) fail_peek("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // ---- the tagged forms ----

  EmailSecret read_tagged_object() {
    enter();
    ++pos_;  // '{'
    std::optional<Kind> kind;
    // Kept in input order with duplicates, which from_members detects.
    std::vector<std::pair<std::string, Content>> members;
    bool first = true;
    while (true) {
      skip_ws();
      int c = peek();
      // Reached with no comma pending, so an empty object passes here and fails below for lack of
      // "kind". A brace after a comma is caught separately as a trailing comma.
      if (c == '}') break;
      if (!first) {
        if (c == ',') {
          ++pos_;
          skip_ws();
          c = peek();
        } else if (c < 0) {
          fail_peek("EOF while parsing an object");
        } else {
          fail_peek("expected `,` or `}`");
        }
      } else if (c < 0) {
        fail_peek("EOF while parsing an object");
      }
      first = false;
      if (c == '}') fail_peek("trailing comma");
      if (c < 0) fail_peek("EOF while parsing a value");
      if (c != '"') fail_peek("key must be a string");
      std::string key = read_string();
      if (key == "kind") {
        if (kind) {
          // Blanks are skipped so that the reported position is at the next token; the second
          // value is never read.
          skip_ws();
          fail_here("duplicate field `kind`");
        }
        read_colon();
        kind = read_kind();
      } else {
        read_colon();
        members.emplace_back(std::move(key), read_value());
      }
    }
    ++pos_;  // '}'
    leave();
    // Tested once the whole object is read, so a syntax fault in any member is reported first.
    if (!kind) fail_here("missing field `kind`");
    return from_members(*kind, members);
  }

  EmailSecret read_tagged_array() {
    enter();
    ++pos_;  // '['
    skip_ws();
    int c = peek();
    if (c == ']') {
      ++pos_;
      fail_here("missing field `kind`");
    }
    if (c < 0) fail_peek("EOF while parsing a list");
    // The tag must be the first element here. The loop below then expects a comma or the closing
    // bracket, so ["imap"] yields no fields and is refused by from_fields.
    Kind kind = read_kind();
    std::vector<Content> fields;
    while (true) {
      skip_ws();
      c = peek();
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c == ',') {
        ++pos_;
        skip_ws();
        // Only a closing bracket is handled here; a second comma goes on to read_value and fails
        // as "expected value".
        if (peek() == ']') fail_peek("trailing comma");
        fields.push_back(read_value());
      } else if (c < 0) {
        fail_peek("EOF while parsing a list");
      } else {
        fail_peek("expected `,` or `]`");
      }
    }
    leave();
    return from_fields(kind, fields);
  }

  /// The value of "kind": the string "imap" or "graph".
  Kind read_kind() {
    skip_ws();
    int c = peek();
    if (c == '"') {
      std::string value = read_string();
      // The match is exact and case-sensitive: "IMAP" is an unknown variant.
      if (value == "imap") return Kind::Imap;
      if (value == "graph") return Kind::Graph;
      fail_here("unknown variant `" + value + "`, expected `imap` or `graph`");
    }
    // Arrays and objects are refused at their opening bracket, unread. Other values are read
    // first, so a malformed one reports its own syntax fault.
    if (c == '[') fail_here("invalid type: sequence, expected variant identifier");
    if (c == '{') fail_here("invalid type: map, expected variant identifier");
    Content value = read_value();
    fail_here(std::string("invalid type: ") + found(value) + ", expected variant identifier");
  }

  // ---- the variants ----

  static std::string take_string(Content& c) {
    if (c.kind != Content::Kind::String) fail_plain(std::string("invalid type: ") + found(c) + ", expected a string");
    // Moves the text out, so a Content can be taken only once.
    return std::move(c.s);
  }

  static std::int64_t take_i64(const Content& c) {
    if (c.kind == Content::Kind::I64) return c.i;
    if (c.kind == Content::Kind::U64) {
      // An unsigned value may exceed the signed range: 9223372036854775807 passes, and one more is
      // refused instead of turning negative in the cast.
      if (c.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail_plain("invalid value: integer `" + std::to_string(c.u) + "`, expected i64");
      }
      return static_cast<std::int64_t>(c.u);
    }
    // Floating point is refused even when it is whole: 1.0, 1e3 and -0 all end here.
    fail_plain(std::string("invalid type: ") + found(c) + ", expected i64");
  }

  static EmailSecret from_members(Kind kind, std::vector<std::pair<std::string, Content>>& members) {
    static constexpr const char* kImap[] = {"username", "password", "host"};
    static constexpr const char* kGraph[] = {"refresh_token", "access_token", "expires_at"};
    const char* const* names = kind == Kind::Imap ? kImap : kGraph;
    std::optional<std::string> texts[3];
    std::optional<std::int64_t> number;
    // Faults in members that are present come out in input order, ahead of any missing field;
    // missing ones are then reported in the order of the name table.
    for (auto& [key, value] : members) {
      int index = -1;
      for (int k = 0; k < 3; ++k) {
        if (key == names[k]) index = k;
      }
      // This covers the other variant's names too: an "access_token" in an imap secret may hold
      // any valid JSON.
      if (index < 0) continue;  // another member: read, then ignored
      const bool is_number = kind == Kind::Graph && index == 2;
      // Tested before the value is taken, so a repeated field is reported as a duplicate even if
      // its second value has the wrong type.
      if (is_number ? number.has_value() : texts[index].has_value()) fail_plain("duplicate field `" + key + "`");
      if (is_number) {
        number = take_i64(value);
      } else {
        texts[index] = take_string(value);
      }
    }
    for (int k = 0; k < 3; ++k) {
      // The third graph field is looked up in `number`, since its slot in `texts` is never filled.
      const bool present = (kind == Kind::Graph && k == 2) ? number.has_value() : texts[k].has_value();
      if (!present) fail_plain(std::string("missing field `") + names[k] + "`");
    }
    if (kind == Kind::Imap) return ImapSecret{std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2])};
    return GraphSecret{std::move(*texts[0]), std::move(*texts[1]), *number};
  }

  static EmailSecret from_fields(Kind kind, std::vector<Content>& fields) {
    const char* expected = kind == Kind::Imap ? "struct variant EmailSecret::Imap with 3 elements"
                                              : "struct variant EmailSecret::Graph with 3 elements";
    std::string texts[2];
    std::string third;
    std::int64_t number = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // At this point k is the number of fields present: ["graph","a"] gives "invalid length 1".
      // Earlier fields are checked first, so ["imap",5] reports the type of 5 and not the short
      // length.
      if (k >= fields.size()) fail_plain("invalid length " + std::to_string(k) + ", expected " + expected);
      if (k < 2) {
        texts[k] = take_string(fields[k]);
      } else if (kind == Kind::Imap) {
        third = take_string(fields[k]);
      } else {
        number = take_i64(fields[k]);
      }
    }
    // Extra fields are refused only after the first three have passed their type checks.
    if (fields.size() > 3) fail_plain("invalid length " + std::to_string(fields.size()) + ", expected 3 elements in sequence");
    if (kind == Kind::Imap) return ImapSecret{std::move(texts[0]), std::move(texts[1]), std::move(third)};
    return GraphSecret{std::move(texts[0]), std::move(texts[1]), number};
  }

  // ---- plain JSON ----

  void read_colon() {
    skip_ws();
    int c = peek();
    if (c == ':') {
      ++pos_;
      return;
    }
    // A text that ends after a key is reported as an unfinished object, not as an unfinished
    // value.
    if (c < 0) fail_peek("EOF while parsing an object");
    fail_peek("expected `:`");
  }

  // Skips leading blanks and leaves the reader directly after the value; what may follow is for
  // the caller to check.
  Content read_value() {
    skip_ws();
    int c = peek();
    Content out;
    switch (c) {
      // The fault functions do not return, so control cannot run on into the next case.
      case -1:
        fail_peek("EOF while parsing a value");
      case 'n':
        read_ident("null");
        return out;
      case 't':
        read_ident("true");
        out.kind = Content::Kind::Bool;
        return out;
      case 'f':
        read_ident("false");
        out.kind = Content::Kind::Bool;
        return out;
      case '"':
        out.kind = Content::Kind::String;
        out.s = read_string();
        return out;
      case '[':
        return read_seq();
      case '{':
        return read_map();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number();
        fail_peek("expected value");
    }
  }

  void read_ident(std::string_view word) {
    // The caller chose the word by its first letter, so matching starts at the second. Nothing
    // tests the byte after the word: in "nullx" the null is accepted and the caller then stumbles
    // on the x.
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
      if (text_[pos_] != word[k]) fail_peek("expected ident");
      ++pos_;
    }
  }

  Content read_seq() {
    enter();
    ++pos_;
    Content out;
    out.kind = Content::Kind::Seq;
    skip_ws();
    // An empty array must be settled before the loop, which begins by demanding a value.
    if (peek() == ']') {
      ++pos_;
      leave();
      return out;
    }
    while (true) {
      out.seq.push_back(read_value());
      skip_ws();
      int c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (peek() == ']') fail_peek("trailing comma");
        continue;
      }
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c < 0) fail_peek("EOF while parsing a list");
      fail_peek("expected `,` or `]`");
    }
    leave();
    return out;
  }

  Content read_map() {
    enter();
    ++pos_;
    Content out;
    out.kind = Content::Kind::Map;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      leave();
      return out;
    }
    while (true) {
      skip_ws();
      int c = peek();
      if (c < 0) fail_peek("EOF while parsing a value");
      // The empty object has already returned, so a closing brace here can only follow a comma.
      if (c == '}') fail_peek("trailing comma");
      if (c != '"') fail_peek("key must be a string");
      std::string key = read_string();
      read_colon();
      out.map.push_back(Member{std::move(key), read_value()});
      skip_ws();
      c = peek();
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c < 0) fail_peek("EOF while parsing an object");
      fail_peek("expected `,` or `}`");
    }
    leave();
    return out;
  }

  Content read_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    int c = peek();
    if (c < 0) fail_here("EOF while parsing a value");
    if (c == '0') {
      ++pos_;
      // A leading zero must stand alone: 0 and 0.5 are numbers, 01 is not.
      if (peek() >= '0' && peek() <= '9') fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail_peek("invalid number");
    }
    bool is_float = false;
    if (peek() == '.') {
      ++pos_;
      is_float = true;
      // At least one digit must follow the point, so "1." is refused; the exponent below has the
      // same rule.
      if (!(peek() >= '0' && peek() <= '9')) fail_peek("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail_peek("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    std::string_view lexeme = text_.substr(start, pos_ - start);
    Content out;
    if (!is_float) {
      std::string_view digits = negative ? lexeme.substr(1) : lexeme;
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // Fails when the digits exceed 64 bits; 18446744073709551616 then falls through and is read
      // as floating point.
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        if (!negative) {
          out.kind = Content::Kind::U64;
          out.u = magnitude;
          return out;
        }
        // As the reader of the stored form does: -0 reads as floating point, and integers below
        // the 64-bit range fall back to floating point too.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          out.kind = Content::Kind::I64;
          // Negating in unsigned arithmetic avoids signed overflow for a magnitude of 2^63, which
          // becomes the lowest 64-bit integer; a magnitude of 5 wraps to 2^64 - 5 and converts to
          // -5.
          out.i = static_cast<std::int64_t>(0 - magnitude);
          return out;
        }
      }
    }
    double value = 0;
    auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    // The conversion serves only this range check, since the value is not kept: 1e400 is refused,
    // while 1e3 passes as a floating-point kind.
    if (ec == std::errc::result_out_of_range || !std::isfinite(value)) fail_here("number out of range");
    out.kind = Content::Kind::F64;
    return out;
  }

  /// Reads a string at its opening quote; escapes decoded.
  std::string read_string() {
    ++pos_;  // '"'
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters, line feeds included, must be written as escapes. The byte is
      // counted as read before the fault, so the position lies just after it.
      if (static_cast<unsigned char>(c) < 0x20) {
        ++pos_;
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        // The stored text is UTF-8; other bytes are refused rather than handed on (fault texts
        // that quote a string, and the page, take UTF-8 only).
        const auto seq = base::sequence_at(text_, pos_);
        if (!seq.valid) fail_peek("invalid unicode code point");
        // The whole sequence is copied in one step, so its continuation bytes are not examined
        // again on their own.
        out.append(text_.substr(pos_, seq.length));
        pos_ += seq.length;
        continue;
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
      // The escape letter is consumed before it is judged, so an "invalid escape" position lies
      // after it.
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          // Surrogates are joined or refused before this call, so only real code points are
          // encoded.
          base::append_utf8(out, read_unicode_escape());
          break;
        default:
          fail_here("invalid escape");
      }
    }
  }

  std::uint32_t read_hex4() {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
      char h = text_[pos_++];
      int digit;
      if (h >= '0' && h <= '9') {
        digit = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        digit = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        digit = h - 'A' + 10;
      } else {
        fail_here("invalid escape");
      }
      // Exactly four digits of either case are read, so the result is at most 0xFFFF: "00e9" gives
      // 0xE9.
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  /// The code point of a \uXXXX escape (after "\u"), joining surrogate pairs.
  std::uint32_t read_unicode_escape() {
    std::uint32_t first = read_hex4();
    // A low surrogate cannot come first; only a high one opens a pair.
    if (first >= 0xDC00 && first <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      fail_here("unexpected end of hex escape");
    }
    pos_ += 2;
    std::uint32_t second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail_here("lone leading surrogate in hex escape");
    // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  std::string_view text_;
  // Offset of the next unread byte; fault positions are derived from it.
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

base::Result<EmailSecret> from_stored_text(std::string_view text) {
  try {
    return Reader(text).read();
  } catch (const ReadFault& fault) {
    return base::err(fault.text);
  }
}

}  // namespace email::secrets
