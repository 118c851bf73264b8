#include "src/email/imap_wire.h"

#include <cstdint>
#include <utility>

#include "platform/text/utf8.h"

namespace email::imap {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

/// The value of a modified-base64 digit, or -1.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

/// Decodes one "&...-" run (without the delimiters) as UTF-16BE into UTF-8; false when malformed.
bool decode_run(std::string_view run, std::string& out) {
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
    bits &= (1u << nbits) - 1;
    if (high) {
      if (unit < 0xDC00 || unit > 0xDFFF) return false;
      platform::text::append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    } else if (unit < 0x20 || unit == 0x7F) {
      return false;  // control characters are never encoded
    } else {
      platform::text::append_utf8(out, unit);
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
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }
  void skip_spaces() {
    while (!done() && s_[pos_] == ' ') ++pos_;
  }
  /// Characters up to a space, parenthesis or the end.
  std::string_view atom() {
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
        if (n > s_.size()) return std::nullopt;
      }
      take('+');
      if (!any || !take('}') || !take('\r') || !take('\n')) return std::nullopt;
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

 private:
  std::string_view s_;
  std::size_t pos_;
};

/// A diagnostic form of an optional response part.
std::string shown(const std::optional<std::string>& value) { return value ? *value : std::string("none"); }

}  // namespace

std::optional<std::string> validate_string(std::string_view value) {
  for (char refused : {'\n', '\r', '\0'}) {
    if (value.find(refused) != std::string_view::npos) {
      return std::string("validate: invalid character in input: '") + refused + "'";
    }
  }
  return std::nullopt;
}

framework::Result<Argument> string_argument(std::string_view value) {
  if (auto refused = validate_string(value)) return framework::err(*refused);
  bool seven_bit = true;
  for (unsigned char c : value) seven_bit = seven_bit && c < 0x80;
  if (!seven_bit) return Argument{true, std::string(value)};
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
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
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
    r.kind = ResponseKind::Tagged;
    r.tag = bytes.substr(0, bytes.find(' '));
  }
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
  cur.skip_spaces();
  Completion c;
  c.status = upper(cur.atom());
  cur.skip_spaces();
  std::string_view rest = cur.rest();
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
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
  const char* head = completion.status == "NO" ? "no response: " : "bad response: ";
  return std::string(head) + "code: " + shown(completion.code) + ", info: " + shown(completion.text);
}

std::optional<ListEntry> parse_list(const Response& response) {
  if (response.kind != ResponseKind::Untagged) return std::nullopt;
  Cursor cur(response.bytes);
  cur.take('*');
  cur.skip_spaces();
  if (!iequals(cur.atom(), "LIST")) return std::nullopt;
  cur.skip_spaces();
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
  if (quoted || !iequals(*delimiter, "NIL")) entry.delimiter = std::move(*delimiter);
  cur.skip_spaces();
  auto name = cur.astring();
  if (!name) return std::nullopt;
  entry.name = std::move(*name);
  return entry;
}

framework::Result<std::optional<Response>> ResponseAssembler::next() {
  for (;;) {
    if (literal_left_ > 0) {
      const std::size_t n = std::min(literal_left_, buffer_.size());
      current_.append(buffer_, 0, n);
      buffer_.erase(0, n);
      literal_left_ -= n;
      if (literal_left_ > 0) return std::optional<Response>();
    }
    const std::size_t newline = buffer_.find('\n');
    if (newline == std::string::npos) {
      if (current_.size() + buffer_.size() > max_) {
        return framework::err("response exceeds " + std::to_string(max_) + " bytes");
      }
      return std::optional<Response>();
    }
    std::size_t line_end = newline;
    if (line_end > 0 && buffer_[line_end - 1] == '\r') --line_end;
    current_.append(buffer_, 0, line_end);
    buffer_.erase(0, newline + 1);
    if (current_.size() > max_) return framework::err("response exceeds " + std::to_string(max_) + " bytes");

    // A line that ends in "{n}" (or "{n+}") announces n bytes of literal before the line goes on.
    std::size_t pos = current_.size();
    if (pos > 0 && current_[pos - 1] == '}') {
      std::size_t open = current_.rfind('{');
      std::size_t digits_end = pos - 1;
      if (digits_end > 0 && current_[digits_end - 1] == '+') --digits_end;
      bool digits = open != std::string::npos && open + 1 < digits_end;
      std::size_t n = 0;
      for (std::size_t i = open + 1; digits && i < digits_end; ++i) {
        const char c = current_[i];
        if (c < '0' || c > '9' || n > max_) {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (digits) {
        if (n > max_ || current_.size() + n > max_) {
          return framework::err("response exceeds " + std::to_string(max_) + " bytes");
        }
        current_.append("\r\n");
        literal_left_ = n;
        continue;
      }
    }
    Response done = classify(std::move(current_));
    current_.clear();
    return std::optional<Response>(std::move(done));
  }
}

}  // namespace email::imap
