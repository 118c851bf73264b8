#include "src/email/parse_input.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "src/email/charset_list.h"
#include "src/email/header_text.h"

namespace email::parse {
namespace {

// The library's decoder of encoded words looks for the end of every "=?" as far as the end of
// its header, so a header holding many unclosed "=?" takes time quadratic in its length (a
// megabyte of "=?a?b?c" in a Subject takes over a minute). Beyond this many, every "=?" is
// marked and the library decodes none; nothing depends on its decoding, as subjects and file
// names are decoded from the raw header values and contents are read from the raw bytes.
constexpr std::size_t kMaxEncodedWordStarts = 256;

// Bytes a mark may be: each is an atom character of an address, as "?" is, and none has a
// meaning of its own after "=" in a header.
constexpr std::string_view kMarkCandidates = "~^`|{}!#$&+-_";

// No listed spelling is longer: a longer label is unlisted whatever follows.
constexpr std::size_t kLongestLabel = 32;

// The library drops line breaks when it unfolds a header value, so "=", CR, "?" is an "=?" to
// it; a bare CR in a header line is no line break to anyone else. Every scan here passes over
// CR and LF as the library does.
bool is_line_break(char c) { return c == '\r' || c == '\n'; }

/// The position of the last byte before `at` that is no line break; `npos` when there is none.
std::size_t previous_visible(const char* d, std::size_t at) {
  while (at > 0) {
    if (!is_line_break(d[--at])) return at;
  }
  return std::string_view::npos;
}

/// The first candidate that follows no "=" in the bytes, line breaks between them aside ("~"
/// when every one does).
char free_mark(std::string_view bytes) {
  std::array<bool, 256> after_equals{};
  char last = '\0';
  for (char c : bytes) {
    if (is_line_break(c)) continue;
    if (last == '=') after_equals[static_cast<unsigned char>(c)] = true;
    last = c;
  }
  for (char c : kMarkCandidates) {
    if (!after_equals[static_cast<unsigned char>(c)]) return c;
  }
  return kMarkCandidates.front();
}

/// True when the "?" at `d[q]` is followed by an encoding, "B" or "Q", and a "?".
bool starts_encoding(const char* d, std::size_t n, std::size_t q) {
  std::size_t i = q + 1;
  while (i < n && is_line_break(d[i])) ++i;
  if (i >= n || std::string_view("BbQq").find(d[i]) == std::string_view::npos) return false;
  for (++i; i < n && is_line_break(d[i]); ++i) {
  }
  return i < n && d[i] == '?';
}

/// True when the label `d[from, q)` is, to its "*" (an RFC 2231 language, which the library
/// drops too), spelled as a listed charset and holds no line break.
bool label_listed(const char* d, std::size_t from, std::size_t q) {
  std::size_t i = from;
  while (i < q && d[i] != '*' && !is_line_break(d[i]) && i - from <= kLongestLabel) ++i;
  if (i < q && d[i] != '*') return false;
  return spelled_as_listed(std::string_view(d + from, i - from));
}

/// True when a Content-Type or Content-Disposition field starts at `d[at]`, a line's start.
bool is_parameter_field(const char* d, std::size_t n, std::size_t at) {
  for (std::string_view name : {std::string_view("content-type"), std::string_view("content-disposition")}) {
    std::size_t i = at;
    std::size_t matched = 0;
    for (; i < n && matched < name.size(); ++i) {
      if (d[i] == '\r') continue;
      if (base::ascii_lower(d[i]) != name[matched]) break;
      ++matched;
    }
    if (matched < name.size()) continue;
    while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r')) ++i;
    if (i < n && d[i] == ':') return true;
  }
  return false;
}

/// Where the parameter fields (Content-Type, Content-Disposition) of the bytes stand, wherever
/// they are (a part's header block, an attached message's, or a body, which is read from the raw
/// message and not from the copy), each from its name to its last folded line's end, in order.
std::vector<std::pair<std::size_t, std::size_t>> parameter_fields(const char* d, std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> fields;
  std::size_t line = 0;
  while (line < n) {
    std::size_t next = line;
    while (next < n && d[next] != '\n') ++next;
    if (is_parameter_field(d, n, line)) {
      while (next + 1 < n && (d[next + 1] == ' ' || d[next + 1] == '\t')) {
        ++next;
        while (next < n && d[next] != '\n') ++next;
      }
      fields.emplace_back(line, next);
    }
    line = next + 1;
  }
  return fields;
}

// The encoded text of a word in a parameter field is looked at this far; a longer one is left
// undecoded to the library.
constexpr std::size_t kMaxCheckedText = 1024;

/// True when the encoded word whose encoding "?" stands at `d[q]` may be decoded by the library
/// in a parameter field. The library decodes such a field twice (its value, then each parameter
/// of the decoded value), so a word whose text decodes to something the second reading could take
/// for syntax ("=?", an extended parameter, a quote, a ";") must not be decoded at all.
bool decodes_to_plain_text(const char* d, std::size_t n, std::size_t q) {
  std::size_t i = q + 1;
  while (i < n && is_line_break(d[i])) ++i;
  if (i >= n) return false;
  const char encoding = d[i];
  for (++i; i < n && is_line_break(d[i]); ++i) {
  }
  const std::size_t text_start = i + 1;
  std::size_t end = text_start;
  while (end + 1 < n && end - text_start < kMaxCheckedText && !(d[end] == '?' && d[end + 1] == '=')) {
    if (is_line_break(d[end]) || d[end] == '\0') return false;
    ++end;
  }
  if (end + 1 >= n || d[end] != '?' || d[end + 1] != '=') return false;
  const std::string_view text(d + text_start, end - text_start);
  const std::string bytes = encoding == 'B' || encoding == 'b' ? base::decode_base64_transfer(text) : decode_q(text);
  return bytes.find_first_of(std::string_view("=?*'\";\\\r\n\0", 10)) == std::string::npos;
}

/// Marks the "=?" that the library must not decode; answers whether it marked any. A mark can
/// lengthen the label of an earlier "=?" (its "?" was the earlier label's end), so the starts are
/// judged from the last one back, each on the bytes as they end up.
bool mark_encoded_words(char* d, std::size_t n, char mark, const std::vector<std::pair<std::size_t, std::size_t>>& fields) {
  auto is_start = [&](std::size_t at) {
    if (d[at] != '?') return false;
    const std::size_t before = previous_visible(d, at);
    return before != std::string_view::npos && d[before] == '=';
  };
  std::size_t starts = 0;
  for (std::size_t i = 0; i < n; ++i) starts += is_start(i);
  const bool all = starts > kMaxEncodedWordStarts;
  bool marked = false;
  std::size_t q = n;         // the first "?" past the current one, as the bytes end up
  bool q_encoding = false;   // whether an encoding and a "?" follow it
  std::size_t field = fields.size();  // the first field that ends at or past i
  for (std::size_t i = n; i-- > 0;) {
    if (d[i] != '?') continue;
    while (field > 0 && fields[field - 1].second >= i) --field;
    const bool in_field = field < fields.size() && fields[field].first <= i && i <= fields[field].second;
    if (is_start(i) && (all || (q_encoding && (!label_listed(d, i + 1, q) ||
                                               (in_field && !decodes_to_plain_text(d, n, q)))))) {
      d[i] = mark;
      marked = true;
      continue;
    }
    q = i;
    q_encoding = starts_encoding(d, n, i);
  }
  return marked;
}

bool is_folding_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// The end of the quoted string whose opening quote stands before `at`: its closing quote, or,
/// when it has none, `end` or the first NUL (the library's header value ends there).
std::size_t closing_quote(const char* d, std::size_t at, std::size_t end) {
  while (at < end && d[at] != '"' && d[at] != '\0') at += d[at] == '\\' && at + 1 < end && d[at + 1] != '\0' ? 2 : 1;
  return std::min(at, end);
}

/// How the library reads an extended value: a token runs to the next ";"; a quoted string (its
/// escapes undone first, so an escaped "'" parts a charset too) runs to its closing quote; a
/// quoted string without one is read as a token that begins with the quote and runs to the end.
enum class ValueForm { token, quoted, unclosed };

/// Where the charset (or the language) of an extended value ends from `at` on: at its "'", or
/// at the end of the value when it has none.
std::size_t next_apostrophe(const char* d, std::size_t at, std::size_t end, ValueForm form) {
  for (; at < end && d[at] != '\''; ++at) {
    if (form == ValueForm::token && d[at] == ';') break;
    if (form == ValueForm::quoted && d[at] == '"') break;
    if (form == ValueForm::quoted && d[at] == '\\' && at + 1 < end && d[at + 1] != '\'') ++at;
  }
  return std::min(at, end);
}

/// Rewrites the charset and language of the extended value at `d[v]` (its charset ending at the
/// "'" at `t`) so that the library finds no charset to name but "us", which reads as undeclared;
/// answers where the rest of the value starts. The library takes a charset from before the first
/// "'" and a language from before the second one: "charset'language'" becomes "us''" behind
/// blanks (the blanks before a quoted value, as the library skips those only), a charset with
/// one "'" becomes blanks; when "us''" does not fit, every "'" of the value goes with the blanks.
/// An unclosed quote goes too, so the value reads as a token.
std::size_t replace_parameter_charset(char* d, std::size_t v, std::size_t t, std::size_t end, ValueForm form) {
  const std::size_t u = next_apostrophe(d, t + 1, end, form);
  const bool language = u < end && d[u] == '\'';
  std::size_t stop = language ? u + 1 : t + 1;
  const std::string_view undeclared = "us''";
  const std::size_t opening = form == ValueForm::quoted ? 1 : 0;
  if (language && stop - v >= undeclared.size() + opening) {
    std::fill(d + v, d + stop, ' ');
    std::copy(undeclared.begin(), undeclared.end(), d + stop - undeclared.size());
    if (opening) d[stop - undeclared.size() - 1] = '"';
    return stop;
  }
  if (language) {
    for (std::size_t next = next_apostrophe(d, stop, end, form); next < end && d[next] == '\'';
         next = next_apostrophe(d, stop, end, form)) {
      stop = next + 1;
    }
  }
  std::fill(d + v, d + stop, ' ');
  if (opening) d[stop - 1] = '"';
  return stop;
}

/// Rewrites the charset and language of each extended parameter in `d[begin, end)` (one field)
/// whose charset is not spelled as a listed one; answers whether it rewrote any. Every piece of
/// a parameter counts, as the library reads a charset from any piece that comes first.
bool rewrite_unlisted_parameter_charsets(char* d, std::size_t begin, std::size_t end) {
  bool changed = false;
  // Quotes outside an extended value are not followed: the library does not read them in every
  // place (the disposition's own word), so a "*=" in a quoted plain value is taken for one too.
  for (std::size_t s = begin; s < end; ++s) {
    if (d[s] != '*') continue;
    std::size_t e = s + 1;
    while (e < end && is_folding_blank(d[e])) ++e;
    if (e >= end || d[e] != '=') continue;
    std::size_t v = e + 1;
    while (v < end && is_folding_blank(d[v])) ++v;
    ValueForm form = ValueForm::token;
    if (v < end && d[v] == '"') {
      const std::size_t close = closing_quote(d, v + 1, end);
      form = close < end && d[close] == '"' ? ValueForm::quoted : ValueForm::unclosed;
    }
    // An unclosed quote is part of the charset to the library.
    const std::size_t label_start = form == ValueForm::quoted ? v + 1 : v;
    const std::size_t t = next_apostrophe(d, label_start, end, form);
    std::size_t resume = t;
    if (t < end && d[t] == '\'') {
      const std::string_view label(d + label_start, t - label_start);
      resume = t + 1;
      if (label.empty() || !spelled_as_listed(label)) {
        resume = replace_parameter_charset(d, v, t, end, form);
        changed = true;
      }
    }
    // Past the rest of a quoted value, so that its closing quote opens nothing.
    s = form == ValueForm::quoted ? closing_quote(d, resume, end) : resume - 1;
  }
  return changed;
}

}  // namespace

CopyMarks prepare_library_copy(char* bytes, std::size_t size) {
  CopyMarks marks;
  marks.mark = free_mark(std::string_view(bytes, size));
  const auto fields = parameter_fields(bytes, size);
  marks.marked = mark_encoded_words(bytes, size, marks.mark, fields);
  for (const auto& [begin, end] : fields) rewrite_unlisted_parameter_charsets(bytes, begin, end);
  return marks;
}

std::string unmark(std::string text, const CopyMarks& marks) {
  if (!marks.marked) return text;
  for (std::size_t i = text.find(marks.mark); i != std::string::npos; i = text.find(marks.mark, i + 1)) {
    const std::size_t before = previous_visible(text.data(), i);
    if (before != std::string::npos && text[before] == '=') text[i] = '?';
  }
  return text;
}

}  // namespace email::parse
