#include "platform/html/nesting.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text/ascii.h"

namespace platform::html {
namespace {

using platform::text::ascii_lower;
using platform::text::is_ascii_letter;
using platform::text::is_ascii_whitespace;

enum Trait : unsigned {
  kVoid = 1,            ///< never holds anything
  kClosesItself = 2,    ///< the tree builder closes it before it could nest in itself
  kOption = 4,          ///< closes itself inside a select only
  kRawText = 8,         ///< its contents are text up to its own end tag
  kForeign = 16,        ///< opens foreign content (svg, math)
  kLeavesForeign = 32,  ///< in foreign content, returns to HTML, where it is void or closes itself
};

unsigned traits_of(std::string_view name) {
  static const std::unordered_map<std::string_view, unsigned> table = {
      {"area", kVoid}, {"base", kVoid}, {"basefont", kVoid}, {"bgsound", kVoid},
      {"br", kVoid | kLeavesForeign}, {"col", kVoid}, {"embed", kVoid | kLeavesForeign}, {"frame", kVoid},
      {"hr", kVoid | kLeavesForeign}, {"img", kVoid | kLeavesForeign}, {"image", kVoid}, {"input", kVoid},
      {"keygen", kVoid}, {"link", kVoid}, {"meta", kVoid | kLeavesForeign}, {"param", kVoid},
      {"source", kVoid}, {"track", kVoid}, {"wbr", kVoid},
      {"p", kClosesItself | kLeavesForeign}, {"li", kClosesItself | kLeavesForeign},
      {"dt", kClosesItself | kLeavesForeign}, {"dd", kClosesItself | kLeavesForeign},
      {"body", kClosesItself | kLeavesForeign}, {"head", kClosesItself | kLeavesForeign},
      {"html", kClosesItself}, {"tr", kClosesItself}, {"td", kClosesItself}, {"th", kClosesItself},
      {"thead", kClosesItself}, {"tbody", kClosesItself}, {"tfoot", kClosesItself},
      {"colgroup", kClosesItself}, {"caption", kClosesItself}, {"a", kClosesItself},
      {"option", kOption}, {"optgroup", kOption},
      {"script", kRawText}, {"style", kRawText}, {"textarea", kRawText}, {"title", kRawText},
      {"xmp", kRawText}, {"iframe", kRawText}, {"noembed", kRawText}, {"noframes", kRawText},
      {"plaintext", kRawText},
      {"svg", kForeign}, {"math", kForeign},
  };
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

constexpr std::size_t kEnd = std::string_view::npos;

/// Just past the next '>' at or after `p`; the end of the page when there is none.
std::size_t past_gt(std::string_view s, std::size_t p) {
  const std::size_t q = s.find('>', p);
  return q == kEnd ? s.size() : q + 1;
}

/// Just past a markup declaration that starts at `i` ("<!"): a comment ends at "-->" or "--!>"
/// ("<!-->" and "<!--->" are whole comments); anything else (doctype, CDATA outside foreign
/// content, bogus comment) at the next '>'.
std::size_t past_declaration(std::string_view s, std::size_t i) {
  if (s.compare(i, 4, "<!--") != 0) return past_gt(s, i + 2);
  std::size_t p = i + 4;
  if (p < s.size() && s[p] == '>') return p + 1;
  if (s.compare(p, 2, "->") == 0) return p + 2;
  for (;;) {
    const std::size_t q = s.find("--", p);
    if (q == kEnd) return s.size();
    if (q + 2 < s.size() && s[q + 2] == '>') return q + 3;
    if (q + 3 < s.size() && s[q + 2] == '!' && s[q + 3] == '>') return q + 4;
    p = q + 1;
  }
}

/// Just past the '>' that ends a tag whose name ends at `p`, reading attributes as the tokenizer
/// does (a quoted value may hold '>'; a '/' outside a value only separates); kEnd when the page
/// ends inside the tag (the tokenizer then drops it).
std::size_t past_tag(std::string_view s, std::size_t p) {
  enum { between, name, after_name, before_value, quoted, bare } state = between;
  char quote = 0;
  for (; p < s.size(); ++p) {
    const char c = s[p];
    if (c == '>' && state != quoted) return p + 1;
    switch (state) {
      case between:
        if (c != '/' && !is_ascii_whitespace(c)) state = name;
        break;
      case name:
        if (is_ascii_whitespace(c)) state = after_name;
        else if (c == '/') state = between;
        else if (c == '=') state = before_value;
        break;
      case after_name:
        if (c == '/') state = between;
        else if (c == '=') state = before_value;
        else if (!is_ascii_whitespace(c)) state = name;
        break;
      case before_value:
        if (c == '"' || c == '\'') {
          quote = c;
          state = quoted;
        } else if (!is_ascii_whitespace(c)) {
          state = bare;
        }
        break;
      case quoted: {
        const std::size_t q = s.find(quote, p);
        if (q == kEnd) return kEnd;
        p = q;  // a character right after the closing quote starts the next attribute
        state = between;
        break;
      }
      case bare:
        if (is_ascii_whitespace(c)) state = between;
        break;
    }
  }
  return kEnd;
}

/// Where the raw text that starts at `p` ends: the "</" of an end tag of `name` (followed by a
/// blank, '/' or '>'), or the end of the page.
std::size_t raw_text_end(std::string_view s, std::size_t p, std::string_view name) {
  for (;;) {
    const std::size_t q = s.find("</", p);
    if (q == kEnd) return s.size();
    std::size_t k = 0;
    while (k < name.size() && q + 2 + k < s.size() && ascii_lower(s[q + 2 + k]) == name[k]) ++k;
    const std::size_t after = q + 2 + k;
    if (k == name.size() && after < s.size() && (is_ascii_whitespace(s[after]) || s[after] == '/' || s[after] == '>'))
      return q;
    p = q + 2;
  }
}

}  // namespace

bool nests_deeper_than(std::string_view s, std::size_t limit) {
  std::unordered_map<std::string, std::size_t> open;  // counted open elements by name
  std::size_t depth = 0;
  bool foreign = false;  // an svg or math element has been seen
  bool frameset = false;  // a frameset has been seen: the tree builder ignores raw-text elements but noframes
  // A select may be open: the tree builder ignores style, title and the like inside one, so their
  // text is tokenized. Cleared by an end tag of select, unless a template opened since then (the
  // select is then out of that end tag's reach).
  bool select_may_be_open = false;
  std::size_t templates_at_select = 0;
  // A select is surely open, with nothing but options inside so far: options close one another.
  bool select_is_open = false;
  // For each counted open table, whether a cell, caption or template opened in it since: until
  // then the tree builder reads it "in table", where a table's start tag closes the open table.
  std::vector<bool> tables;
  // List items and definitions close their own kind only: an li opened straight in a dd or dt
  // (or the other way round) nests, so such a switch counts, until a counted element opens.
  char last_item = 0;
  auto open_count = [&](const std::string& name) {
    auto it = open.find(name);
    return it == open.end() ? std::size_t{0} : it->second;
  };
  std::string name;
  std::size_t i = 0;
  while (i < s.size()) {
    const void* lt = std::memchr(s.data() + i, '<', s.size() - i);
    if (!lt) break;
    i = static_cast<std::size_t>(static_cast<const char*>(lt) - s.data());
    if (i + 1 >= s.size()) break;
    const char c = s[i + 1];
    std::size_t p = i + 1;
    bool end_tag = false;
    if (c == '!') {
      i = past_declaration(s, i);
      continue;
    }
    if (c == '?') {
      i = past_gt(s, i + 2);
      continue;
    }
    if (c == '/') {
      if (i + 2 >= s.size()) break;
      const char d = s[i + 2];
      if (d == '>') {
        i += 3;
        continue;
      }
      if (!is_ascii_letter(d)) {
        i = past_gt(s, i + 2);
        continue;
      }
      end_tag = true;
      p = i + 2;
    } else if (!is_ascii_letter(c)) {
      ++i;
      continue;
    }
    name.clear();
    while (p < s.size() && !is_ascii_whitespace(s[p]) && s[p] != '/' && s[p] != '>') name += ascii_lower(s[p++]);
    const std::size_t next = past_tag(s, p);
    if (next == kEnd) break;
    i = next;

    const bool option = name == "option" || name == "optgroup";
    if (end_tag) {
      if (!option && name != "script") select_is_open = false;
      if (name == "select" && open_count("template") <= templates_at_select) select_may_be_open = false;
      auto it = open.find(name);
      if (it != open.end() && it->second > 0) {
        --it->second;
        --depth;
        if (name == "table") tables.pop_back();
      }
      continue;
    }
    const unsigned traits = traits_of(name);
    if (traits & kForeign) foreign = true;
    if (name == "frameset") frameset = true;
    if (name == "select") {
      const std::size_t templates = open_count("template");
      templates_at_select = select_may_be_open ? std::min(templates_at_select, templates) : templates;
      select_may_be_open = true;
      select_is_open = !select_is_open;  // a select inside a select closes it
    } else if (!option && name != "script") {
      select_is_open = false;
    }
    if (!foreign && !tables.empty()) {
      if (name == "td" || name == "th" || name == "caption" || name == "template") {
        tables.back() = true;
      } else if (name == "table" && !tables.back()) {
        --open[name];
        --depth;
        tables.pop_back();
      }
    }
    bool switched = false;
    if (name == "li" || name == "dd" || name == "dt") {
      const char item = name == "li" ? 'l' : 'd';
      switched = last_item != 0 && last_item != item;
      last_item = item;
    }
    const bool counted = foreign ? !(traits & kLeavesForeign)
                                 : switched || (!(traits & (kVoid | kClosesItself)) && !(option && select_is_open));
    if (counted) {
      if (!switched) last_item = 0;
      ++open[name];
      if (++depth > limit) return true;
      if (name == "table") tables.push_back(false);
    }
    if (!foreign && (traits & kRawText) && (!frameset || name == "noframes") &&
        (!select_may_be_open || name == "script" || name == "textarea")) {
      if (name == "plaintext") break;  // the rest of the page is its text
      i = raw_text_end(s, i, name);
    }
  }
  return false;
}

std::string nesting_refusal(std::size_t limit) {
  return "elements nested more than " + std::to_string(limit) + " deep";
}

}  // namespace platform::html
