#include "src/email/header_text.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "base/base64.h"
#include "src/email/charset.h"

namespace email::parse {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

/// The header without its line breaks (a fold is a line break before a blank, which stays).
std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

/// One encoded word "=?charset?B|Q?text?=" found at the start of a text.
struct EncodedWord {
  std::string_view charset;
  std::string bytes;
  std::size_t length = 0;  ///< bytes of the text the word takes
};

/// The position of the next "?" in `text` from `from`, stopping at a blank (no encoded word holds one).
std::size_t next_question_mark(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '?') return i;
    if (is_blank(text[i])) return std::string_view::npos;
  }
  return std::string_view::npos;
}

/// The encoded word at `text[at]`, if one starts there. Each step scans to the next "?" only,
/// so trying every "=?" of a text stays linear in its length.
std::optional<EncodedWord> encoded_word_at(std::string_view text, std::size_t at) {
  if (text.compare(at, 2, "=?") != 0) return std::nullopt;
  const std::size_t charset_end = next_question_mark(text, at + 2);
  if (charset_end == std::string_view::npos || charset_end == at + 2) return std::nullopt;
  if (charset_end + 2 >= text.size() || text[charset_end + 2] != '?') return std::nullopt;
  const char encoding = text[charset_end + 1];
  const std::size_t text_start = charset_end + 3;
  const std::size_t text_end = next_question_mark(text, text_start);
  if (text_end == std::string_view::npos || text_end + 1 >= text.size() || text[text_end + 1] != '=') {
    return std::nullopt;
  }
  EncodedWord word;
  word.charset = text.substr(at + 2, charset_end - at - 2);
  // An RFC 2231 language ("UTF-8*pt") is not part of the charset.
  word.charset = word.charset.substr(0, word.charset.find('*'));
  const std::string_view encoded = text.substr(text_start, text_end - text_start);
  if (encoding == 'B' || encoding == 'b') {
    word.bytes = base::decode_base64_transfer(encoded);
  } else if (encoding == 'Q' || encoding == 'q') {
    word.bytes = decode_q(encoded);
  } else {
    return std::nullopt;
  }
  word.length = text_end + 2 - at;
  return word;
}

}  // namespace

std::string decode_q(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 && base::hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string decode_header_text(std::string_view raw) {
  const std::string unfolded = unfold(raw);
  std::string_view text = unfolded;
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);

  std::string out;
  out.reserve(text.size());
  // Decoded bytes of the current run of adjacent encoded words in one charset.
  std::string pending;
  std::string_view pending_charset;
  bool after_word = false;     // the last token was an encoded word
  std::string_view held_blank;  // blanks not yet written: dropped when an encoded word follows one
  auto flush = [&] {
    if (!pending.empty() || !pending_charset.empty()) out += to_utf8(pending, pending_charset);
    pending.clear();
    pending_charset = {};
  };

  std::size_t i = 0;
  while (i < text.size()) {
    if (is_blank(text[i])) {
      const std::size_t start = i;
      while (i < text.size() && is_blank(text[i])) ++i;
      held_blank = text.substr(start, i - start);
      continue;
    }
    if (auto word = encoded_word_at(text, i)) {
      if (after_word && base::equals_ascii_ci(word->charset, pending_charset)) {
        pending += word->bytes;
      } else {
        flush();
        if (!after_word) out += held_blank;
        pending = std::move(word->bytes);
        pending_charset = word->charset;
      }
      held_blank = {};
      after_word = true;
      i += word->length;
      continue;
    }
    // Plain text up to the next blank or the next possible encoded word.
    const std::size_t start = i++;
    while (i < text.size() && !is_blank(text[i]) && text.compare(i, 2, "=?") != 0) ++i;
    flush();
    out += held_blank;
    held_blank = {};
    after_word = false;
    const std::string_view piece = text.substr(start, i - start);
    if (base::is_utf8(piece)) {
      out += piece;
    } else {
      append_latin1(out, piece);
    }
  }
  flush();
  return out;
}

namespace {

/// Calls `take(name, value)` for each parameter of a structured header value, in order, the
/// value unquoted and unfolded.
template <class Take>
void each_parameter(std::string_view header_value, Take take) {
  const std::string value = unfold(header_value);
  const std::size_t n = value.size();
  // Past the disposition or media type, to the first ";": a quote there opens nothing, as the
  // MIME library reads it.
  std::size_t i = std::min(value.find(';'), n);
  while (i < n) {
    ++i;  // the ";"
    while (i < n && is_blank(value[i])) ++i;
    const std::size_t name_start = i;
    while (i < n && value[i] != '=' && value[i] != ';') ++i;
    std::string_view param = std::string_view(value).substr(name_start, i - name_start);
    while (!param.empty() && is_blank(param.back())) param.remove_suffix(1);
    if (i >= n || value[i] == ';') continue;
    ++i;  // the "="
    while (i < n && is_blank(value[i])) ++i;
    std::string parsed;
    if (i < n && value[i] == '"') {
      for (++i; i < n && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < n) ++i;
        parsed += value[i];
      }
      while (i < n && value[i] != ';') ++i;  // past the closing quote and anything after it
    } else {
      const std::size_t start = i;
      while (i < n && value[i] != ';') ++i;
      std::string_view token = std::string_view(value).substr(start, i - start);
      while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
      parsed = std::string(token);
    }
    if (!take(param, std::move(parsed))) return;
  }
}

/// The text of an extended value "charset'language'text", its charset put in `charset`; a value
/// without both apostrophes is text alone.
std::string_view extended_text(std::string_view value, std::string& charset) {
  const std::size_t first = value.find('\'');
  const std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return value;
  charset = std::string(value.substr(0, first));
  return value.substr(second + 1);
}

// A piece number beyond this is no piece of a real name.
constexpr unsigned kMaxPiece = 9999;

}  // namespace

std::optional<std::string> raw_parameter(std::string_view header_value, std::string_view name) {
  std::optional<std::string> found;
  each_parameter(header_value, [&](std::string_view param, std::string value) {
    if (!base::equals_ascii_ci(param, name)) return true;
    found = std::move(value);
    return false;
  });
  return found;
}

std::optional<std::string> extended_parameter(std::string_view header_value, std::string_view name) {
  struct Piece {
    std::string value;
    bool encoded = false;
  };
  std::optional<std::string> single;
  std::map<unsigned, Piece> pieces;
  each_parameter(header_value, [&](std::string_view param, std::string value) {
    if (param.size() <= name.size() || param[name.size()] != '*' ||
        !base::equals_ascii_ci(param.substr(0, name.size()), name)) {
      return true;
    }
    std::string_view number = param.substr(name.size() + 1);
    if (number.empty()) {
      if (!single) single = std::move(value);
      return true;
    }
    const bool encoded = number.back() == '*';
    if (encoded) number.remove_suffix(1);
    if (number.empty() || number.size() > 4 || number.find_first_not_of("0123456789") != std::string_view::npos) {
      return true;
    }
    const auto index = static_cast<unsigned>(std::stoul(std::string(number)));
    if (index <= kMaxPiece) pieces.try_emplace(index, Piece{std::move(value), encoded});
    return true;
  });
  if (!single && pieces.empty()) return std::nullopt;
  std::string charset;
  std::string bytes;
  if (single) {
    bytes = base::percent_decode(extended_text(*single, charset));
  } else {
    // In the order of their numbers; the first piece there is names the charset.
    for (const auto& [index, piece] : pieces) {
      std::string_view text = piece.value;
      if (piece.encoded && index == pieces.begin()->first) text = extended_text(text, charset);
      bytes += piece.encoded ? base::percent_decode(text) : std::string(text);
    }
  }
  return to_utf8(bytes, charset);
}

}  // namespace email::parse
