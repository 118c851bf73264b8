#include "src/email/imap_wire.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"

namespace email::imap {
namespace {

// Independent of the locale; bytes outside a-z, including those of UTF-8 sequences, pass through
// unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

/// The value of a modified-base64 digit, or -1.
int base64_digit(char c) {
  // The 64 digits run A-Z, a-z, 0-9, then '+' and ','. For example 'k' gives 10 + 26 = 36. A '/'
  // is no digit here, unlike in ordinary base64.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

/// Decodes one "&...-" run (without the delimiters) as UTF-16BE into UTF-8; false when malformed.
bool decode_run(std::string_view run, std::string& out) {
  // Digits are shifted in six bits at a time and a 16-bit unit is taken out as soon as it is full.
  // For "AOk" the digits 0, 14 and 36 make 932 in 18 bits; 932 >> 2 is 233, U+00E9, and the two
  // bits left over are zero.
  std::uint32_t bits = 0;
  int nbits = 0;
  std::uint32_t high = 0;  // a pending high surrogate
  for (char c : run) {
    const int d = base64_digit(c);
    if (d < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    nbits += 6;
    if (nbits < 16) continue;
    nbits -= 16;
    const std::uint32_t unit = (bits >> nbits) & 0xFFFF;
    // Clears the bits just used, so that the check at the end sees nothing but padding and the
    // next shift starts from the remainder.
    bits &= (1u << nbits) - 1;
    // After a high surrogate only a low one may follow. D83D then DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600.
    if (high) {
      if (unit < 0xDC00 || unit > 0xDFFF) return false;
      base::append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    } else if (unit < 0x20 || unit == 0x7F) {
      return false;  // control characters are never encoded
    } else {
      base::append_utf8(out, unit);
    }
  }
  // Leftover bits are padding: fewer than six and all zero; no surrogate may be left open.
  return !high && nbits < 6 && bits == 0;
}

/// Reads the tokens of one response.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes, std::size_t pos = 0) : s_(bytes), pos_(pos) {}

  bool done() const { return pos_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool take(char c) {
    // peek() answers NUL at the end, so done() is tested too; otherwise take('\0') would match
    // there and move past the end.
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }
  void skip_spaces() {
    while (!done() && s_[pos_] == ' ') ++pos_;
  }
  /// Characters up to a space, parenthesis or the end.
  std::string_view atom() {
    // Does not move when it already stands on a space, a parenthesis or the end; callers take the
    // empty result as malformed or step on themselves.
    const std::size_t start = pos_;
    while (!done() && s_[pos_] != ' ' && s_[pos_] != '(' && s_[pos_] != ')') ++pos_;
    return s_.substr(start, pos_ - start);
  }
  /// A quoted string, a literal or an atom; none when malformed.
  std::optional<std::string> astring() {
    if (take('"')) {
      std::string out;
      while (!done()) {
        char c = s_[pos_++];
        if (c == '"') return out;
        // A backslash makes the next byte plain text, so an escaped double quote does not end the
        // string.
        if (c == '\\') {
          if (done()) return std::nullopt;
          c = s_[pos_++];
        }
        out.push_back(c);
      }
      return std::nullopt;
    }
    if (take('{')) {
      std::size_t n = 0;
      bool any = false;
      while (!done() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        n = n * 10 + static_cast<std::size_t>(s_[pos_++] - '0');
        any = true;
        // Stops as soon as the number exceeds the whole text, which also keeps a long run of
        // digits from overflowing n.
        if (n > s_.size()) return std::nullopt;
      }
      take('+');
      if (!any || !take('}') || !take('\r') || !take('\n')) return std::nullopt;
      // pos_ is at most the size here, so the subtraction cannot wrap; comparing this way avoids
      // adding an untested n to pos_.
      if (s_.size() - pos_ < n) return std::nullopt;
      std::string out(s_.substr(pos_, n));
      pos_ += n;
      return out;
    }
    std::string_view a = atom();
    if (a.empty()) return std::nullopt;
    return std::string(a);
  }
  std::string_view rest() const { return done() ? std::string_view() : s_.substr(pos_); }
  void skip_one() {
    if (!done()) ++pos_;
  }

  /// A FETCH item name: an atom that may carry a section "[...]" (spaces allowed inside) and a
  /// partial "<...>".
  std::string_view item_name() {
    // Jumping from '[' to its ']' keeps "BODY[HEADER.FIELDS (FROM)]" one name despite the space
    // and parentheses. A '[' that is never closed gives an empty name, which callers treat as
    // malformed.
    const std::size_t start = pos_;
    while (!done() && s_[pos_] != ' ' && s_[pos_] != '(' && s_[pos_] != ')') {
      if (s_[pos_] == '[') {
        const std::size_t close = s_.find(']', pos_);
        if (close == std::string_view::npos) return {};
        pos_ = close + 1;
        continue;
      }
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  /// Where an nstring's bytes lie in the response.
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
    bool quoted = false;  ///< a quoted string: the bytes still hold its escapes
    bool nil = false;
  };

  /// The place of a literal's or quoted string's bytes, or NIL; none when malformed.
  std::optional<Span> nstring_span() {
    // Answers offsets into the text instead of copying, so parse_fetch can later cut a large body
    // out of the response in place.
    if (peek() == '{') {
      std::size_t n = 0;
      if (!literal_header(n)) return std::nullopt;
      const std::size_t at = pos_;
      pos_ += n;
      return Span{at, n, false, false};
    }
    if (peek() == '"') {
      const std::size_t at = pos_ + 1;
      if (!skip_quoted()) return std::nullopt;
      // skip_quoted() stops just behind the closing quote. With the opening quote of "ab" at 10,
      // at is 11, pos_ ends at 14 and the size is 14 - 1 - 11 = 2.
      return Span{at, pos_ - 1 - at, true, false};
    }
    if (base::equals_ascii_ci(atom(), "NIL")) return Span{0, 0, false, true};
    return std::nullopt;
  }

  /// Passes over one value: an atom or number, a quoted string, a literal or a parenthesised list
  /// of values, nested to any depth without recursion. False when malformed.
  bool skip_value() {
    // depth counts the open lists. In "(a (b) c)" it goes 1, 2, 1, 0, and the value ends at the
    // first point where it is 0 again; a plain atom ends at once.
    std::size_t depth = 0;
    for (;;) {
      skip_spaces();
      if (done()) return false;
      const char c = peek();
      if (c == '(') {
        ++pos_;
        ++depth;
        continue;
      }
      if (c == ')') {
        // A closing parenthesis with no list open belongs to the caller's list, so the expected
        // value is absent.
        if (depth == 0) return false;
        ++pos_;
        --depth;
      } else if (c == '"') {
        if (!skip_quoted()) return false;
      } else if (c == '{') {
        std::size_t n = 0;
        if (!literal_header(n)) return false;
        pos_ += n;
      } else if (item_name().empty()) {
        return false;
      }
      if (depth == 0) return true;
    }
  }

 private:
  /// Reads "{n}" CRLF (or "{n+}") and checks that n bytes follow.
  bool literal_header(std::size_t& n) {
    // On success pos_ stands on the first literal byte and n bytes are known to follow, so callers
    // may add n to pos_ without a further check.
    if (!take('{')) return false;
    n = 0;
    bool any = false;
    while (!done() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      n = n * 10 + static_cast<std::size_t>(s_[pos_++] - '0');
      any = true;
      if (n > s_.size()) return false;
    }
    take('+');
    if (!any || !take('}') || !take('\r') || !take('\n')) return false;
    return s_.size() - pos_ >= n;
  }
  bool skip_quoted() {
    if (!take('"')) return false;
    while (!done()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (done()) return false;
        ++pos_;
      }
    }
    return false;
  }

 public:

 private:
  std::string_view s_;
  std::size_t pos_;
};

/// A decimal number of at most 32 bits with no sign; none otherwise.
std::optional<std::uint32_t> read_number(std::string_view text) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; 4294967296 also has
  // ten digits and is refused by the range check below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

/// A cursor past "* {name} " of an untagged response named `name`; none for any other response.
std::optional<Cursor> untagged_named(const Response& response, std::string_view name) {
  if (response.kind != ResponseKind::Untagged) return std::nullopt;
  Cursor cur(response.bytes);
  cur.take('*');
  cur.skip_spaces();
  if (!base::equals_ascii_ci(cur.atom(), name)) return std::nullopt;
  cur.skip_spaces();
  return cur;
}

/// A diagnostic form of an optional response part.
std::string shown(const std::optional<std::string>& value) { return value ? *value : std::string("none"); }

}  // namespace

// Tries LF, then CR, then NUL, so the text names the first of these that occurs at all, not the
// one standing earliest in the value. The character is put into the text raw.
std::optional<std::string> validate_string(std::string_view value) {
  for (char refused : {'\n', '\r', '\0'}) {
    if (value.find(refused) != std::string_view::npos) {
      return std::string("validate: invalid character in input: '") + refused + "'";
    }
  }
  return std::nullopt;
}

base::Result<Argument> string_argument(std::string_view value) {
  // Must come before either form is built: a CR or LF inside a quoted string would end the command
  // line early.
  if (auto refused = validate_string(value)) return base::err(*refused);
  bool seven_bit = true;
  for (unsigned char c : value) seven_bit = seven_bit && c < 0x80;
  // The bytes go unescaped, since a literal is delimited by its length and not by quotes.
  if (!seven_bit) return Argument{true, std::string(value)};
  // For example a"b becomes "a\"b", and an empty value becomes a pair of quotes, so the argument
  // still takes its place in the command.
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return Argument{false, std::move(quoted)};
}

std::optional<std::string> decode_modified_utf7(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    // An encoded name is printable ASCII throughout; raw control bytes or bytes above 0x7E make
    // the whole name undecodable.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    // '-' is not a base64 digit, so the first one after '&' ends the run. "Entw&APw-rfe" has the
    // run "APw", which is U+00FC, and "&-" has an empty run, which stands for '&' itself.
    const std::size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view run = name.substr(i + 1, end - i - 1);
    if (run.empty()) {
      out.push_back('&');
    } else if (!decode_run(run, out)) {
      return std::nullopt;
    }
    i = end + 1;
  }
  return out;
}

Response classify(std::string bytes) {
  Response r;
  if (bytes.rfind("*", 0) == 0) {
    r.kind = ResponseKind::Untagged;
  } else if (bytes.rfind("+", 0) == 0) {
    r.kind = ResponseKind::Continuation;
  } else {
    // Whatever does not start with '*' or '+' counts as tagged, even an empty line. Without a
    // space the whole text becomes the tag.
    r.kind = ResponseKind::Tagged;
    r.tag = bytes.substr(0, bytes.find(' '));
  }
  // Moved last, because the prefix tests and the tag still read from it.
  r.bytes = std::move(bytes);
  return r;
}

Completion completion_of(const Response& response) {
  Cursor cur(response.bytes);
  if (response.kind == ResponseKind::Tagged) {
    cur.atom();
  } else {
    cur.take('*');
  }
  // From here both forms read alike. "A1 NO [ALERT] Try later" gives status "NO", code "ALERT" and
  // text "Try later".
  cur.skip_spaces();
  Completion c;
  c.status = upper(cur.atom());
  cur.skip_spaces();
  std::string_view rest = cur.rest();
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // Without a closing bracket no code is set and the '[' stays part of the text.
    if (close != std::string_view::npos) {
      c.code = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) c.text = std::string(rest);
  return c;
}

std::string failure_text(const Completion& completion) {
  // Any status other than "NO" gets the "bad response" head, so callers should come here only once
  // they know the command failed.
  const char* head = completion.status == "NO" ? "no response: " : "bad response: ";
  return std::string(head) + "code: " + shown(completion.code) + ", info: " + shown(completion.text);
}

std::optional<ListEntry> parse_list(const Response& response) {
  auto named = untagged_named(response, "LIST");
  if (!named) return std::nullopt;
  Cursor& cur = *named;
  ListEntry entry;
  if (!cur.take('(')) return std::nullopt;
  for (;;) {
    cur.skip_spaces();
    if (cur.take(')')) break;
    std::string_view attribute = cur.atom();
    if (attribute.empty()) return std::nullopt;
    entry.attributes.emplace_back(attribute);
  }
  cur.skip_spaces();
  const bool quoted = cur.peek() == '"';
  auto delimiter = cur.astring();
  if (!delimiter) return std::nullopt;
  if (quoted || !base::equals_ascii_ci(*delimiter, "NIL")) entry.delimiter = std::move(*delimiter);
  cur.skip_spaces();
  auto name = cur.astring();
  if (!name) return std::nullopt;
  entry.name = std::move(*name);
  return entry;
}

base::Result<std::optional<Response>> ResponseAssembler::next() {
  const auto too_large = [this] { return base::err("response exceeds " + std::to_string(max_) + " bytes"); };
  for (;;) {
    // Bytes of a literal are consumed before any search for a line end, since they may hold line
    // feeds themselves. When the buffer runs out, the counter keeps the place for the next call.
    if (discard_left_ > 0) {
      const std::size_t n = std::min(discard_left_, buffer_.size());
      buffer_.erase(0, n);
      discard_left_ -= n;
      if (discard_left_ > 0) return std::optional<Response>();
    }
    if (literal_left_ > 0) {
      const std::size_t n = std::min(literal_left_, buffer_.size());
      current_.append(buffer_, 0, n);
      buffer_.erase(0, n);
      literal_left_ -= n;
      if (literal_left_ > 0) return std::optional<Response>();
      scanned_ = 0;
    }
    // Only bytes not searched before are searched, so a long line costs its length once.
    const std::size_t newline = buffer_.find('\n', scanned_);
    if (newline == std::string::npos) {
      scanned_ = buffer_.size();
      // Checked although the line is unfinished, so a server that never sends a line feed cannot
      // make the buffer grow without bound.
      if (current_.size() + buffer_.size() > max_) return too_large();
      return std::optional<Response>();
    }
    scanned_ = 0;
    std::size_t line_end = newline;
    // A line feed without a CR before it ends a line as well.
    if (line_end > 0 && buffer_[line_end - 1] == '\r') --line_end;
    current_.append(buffer_, 0, line_end);
    buffer_.erase(0, newline + 1);
    if (current_.size() > max_) return too_large();

    // A line that ends in "{n}" (or "{n+}") announces n bytes of literal before the line goes on.
    std::size_t pos = current_.size();
    if (pos > 0 && current_[pos - 1] == '}') {
      std::size_t open = current_.rfind('{');
      std::size_t digits_end = pos - 1;
      if (digits_end > 0 && current_[digits_end - 1] == '+') --digits_end;
      // At least one and at most 19 digits: the largest such number, 10^19 - 1, still fits in 64
      // bits.
      bool digits = open != std::string::npos && open + 1 < digits_end && digits_end - open - 1 <= 19;
      std::uint64_t n = 0;
      for (std::size_t i = open + 1; digits && i < digits_end; ++i) {
        const char c = current_[i];
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits) {
        // n is compared alone first, so a huge announcement is caught before it reaches the
        // addition.
        if (n > max_ || current_.size() + n > max_) {
          if (!pass_over_) return too_large();
          // Read as an empty literal; its bytes are dropped as they arrive.
          current_.replace(open, pos - open, "{0}");
          // With a bound of 1000, "BODY[] {5000}" becomes "BODY[] {0}" and CRLF, which still
          // parses. The dropped_ mark later tells it apart from a body that is really empty.
          current_.append("\r\n");
          discard_left_ = static_cast<std::size_t>(n);
          dropped_ = true;
          continue;
        }
        // Reserved once, so a large literal arriving in pieces does not regrow the string again
        // and again; the 64 spare bytes are for the rest of the line.
        current_.reserve(current_.size() + 2 + static_cast<std::size_t>(n) + 64);
        current_.append("\r\n");
        literal_left_ = static_cast<std::size_t>(n);
        continue;
      }
    }
    Response done = classify(std::move(current_));
    // Clears the mark while handing it over, so it does not stick to the next response.
    done.dropped_literal = std::exchange(dropped_, false);
    current_ = std::string();
    return std::optional<Response>(std::move(done));
  }
}

std::optional<std::uint32_t> parse_uid_validity(const Response& response) {
  if (response.kind != ResponseKind::Untagged) return std::nullopt;
  const Completion c = completion_of(response);
  if (c.status != "OK" || !c.code) return std::nullopt;
  // The cursor views c.code, so c has to stay alive while it reads. "UIDVALIDITY 3857529045"
  // yields 3857529045; a missing or oversized number yields none.
  Cursor cur(*c.code);
  if (!base::equals_ascii_ci(cur.atom(), "UIDVALIDITY")) return std::nullopt;
  cur.skip_spaces();
  return read_number(cur.atom());
}

std::optional<std::uint32_t> parse_exists(const Response& response) {
  if (response.kind != ResponseKind::Untagged) return std::nullopt;
  Cursor cur(response.bytes);
  cur.take('*');
  cur.skip_spaces();
  const auto count = read_number(cur.atom());
  cur.skip_spaces();
  if (!count || !base::equals_ascii_ci(cur.atom(), "EXISTS")) return std::nullopt;
  return count;
}

bool parse_search(const Response& response, std::vector<std::uint32_t>& uids) {
  auto named = untagged_named(response, "SEARCH");
  if (!named) return false;
  Cursor& cur = *named;
  for (;;) {
    cur.skip_spaces();
    if (cur.done()) return true;
    const std::string_view token = cur.atom();
    if (token.empty()) {
      cur.skip_one();  // a parenthesis where no number stands: passed over
      continue;
    }
    if (auto uid = read_number(token)) uids.push_back(*uid);
  }
}

std::optional<StatusData> parse_status(const Response& response) {
  auto named = untagged_named(response, "STATUS");
  if (!named) return std::nullopt;
  Cursor& cur = *named;
  if (!cur.astring()) return std::nullopt;  // the mailbox: answers come one command at a time
  cur.skip_spaces();
  if (!cur.take('(')) return std::nullopt;
  StatusData data;
  for (;;) {
    cur.skip_spaces();
    if (cur.take(')')) return data;
    const std::string_view name = cur.atom();
    cur.skip_spaces();
    const std::string_view value = cur.atom();
    if (name.empty() || value.empty()) return std::nullopt;
    if (base::equals_ascii_ci(name, "UIDNEXT")) data.uid_next = read_number(value);
    if (base::equals_ascii_ci(name, "UIDVALIDITY")) data.uid_validity = read_number(value);
  }
}

std::optional<FetchData> parse_fetch(Response&& response) {
  if (response.kind != ResponseKind::Untagged) return std::nullopt;
  Cursor cur(response.bytes);
  cur.take('*');
  cur.skip_spaces();
  // "* BYE FETCH failed" is a status, not a FETCH: a FETCH starts with its sequence number.
  if (!read_number(cur.atom())) return std::nullopt;
  cur.skip_spaces();
  if (!base::equals_ascii_ci(cur.atom(), "FETCH")) return std::nullopt;
  FetchData data;
  // From here on it is a FETCH: a fault makes it a malformed one, with the UID read before it.
  const auto malformed = [&data] {
    FetchData out;
    out.malformed = true;
    out.uid = data.uid;
    return out;
  };
  cur.skip_spaces();
  if (!cur.take('(')) return malformed();
  std::optional<Cursor::Span> body;
  for (;;) {
    cur.skip_spaces();
    if (cur.done()) return malformed();
    if (cur.take(')')) break;
    const std::string_view name = cur.item_name();
    if (name.empty()) return malformed();
    cur.skip_spaces();
    if (base::equals_ascii_ci(name, "UID")) {
      data.uid = read_number(cur.atom());
      if (!data.uid) return malformed();
    } else if (base::equals_ascii_ci(name, "BODY[]")) {
      auto span = cur.nstring_span();
      if (!span) return malformed();
      body = *span;
    } else if (!cur.skip_value()) {
      return malformed();
    }
  }
  cur.skip_spaces();
  if (!cur.done()) return malformed();  // bytes after the closing parenthesis
  if (body && !body->nil && !response.dropped_literal) {
    std::string& bytes = response.bytes;
    if (body->quoted) {
      std::string text;
      text.reserve(body->size);
      for (std::size_t i = body->at; i < body->at + body->size; ++i) {
        if (bytes[i] == '\\') ++i;
        text.push_back(bytes[i]);
      }
      data.body = std::move(text);
    } else {
      // The bytes stay where they are: the response's text is cut down to them.
      bytes.resize(body->at + body->size);
      bytes.erase(0, body->at);
      data.body = std::move(bytes);
    }
  }
  return data;
}

}  // namespace email::imap
