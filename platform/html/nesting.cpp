#include "platform/html/nesting.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"

namespace platform::html {
namespace {

using base::ascii_lower;
using base::is_ascii_letter;
using base::is_ascii_whitespace;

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

/// Elements that end the reach of an end tag looking for an open element beneath them.
bool is_boundary(std::string_view name) {
  return name == "table" || name == "template" || name == "object" || name == "applet" || name == "marquee";
}

/// The counted open elements in the order they opened. An element counted closed by its own end
/// tag while others above it stay open is kept in place, marked closed.
class OpenElements {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t depth() const { return depth_; }
  std::size_t height() const { return stack_.size(); }
  std::size_t count(const std::string& name) const {
    auto it = where_.find(name);
    return it == where_.end() ? 0 : it->second.size();
  }
  /// Where the innermost open element of this name stands; kNone when none is open.
  std::size_t innermost(const std::string& name) const {
    auto it = where_.find(name);
    return it == where_.end() || it->second.empty() ? kNone : it->second.back();
  }

  void push(const std::string& name) {
    const std::size_t below = stack_.empty() ? 0 : stack_.back().boundaries;
    stack_.push_back(Entry{name, true, below + (is_boundary(name) ? 1 : 0)});
    where_[name].push_back(stack_.size() - 1);
    ++depth_;
  }
  /// Counts the innermost open element of this name closed, the elements above it staying open.
  void close_one(const std::string& name) {
    const std::size_t at = innermost(name);
    if (at == kNone) return;
    stack_[at].open = false;
    where_[name].pop_back();
    --depth_;
    while (!stack_.empty() && !stack_.back().open) stack_.pop_back();
  }
  /// Closes every element from `height` up.
  void close_from(std::size_t height) {
    while (stack_.size() > height) {
      Entry& e = stack_.back();
      if (e.open) {
        where_[e.name].pop_back();
        --depth_;
      }
      stack_.pop_back();
    }
  }
  /// True when an element that ends an end tag's reach opened at `height` or above (closed ones
  /// included: the tree builder may still hold them).
  bool boundary_from(std::size_t height) const {
    if (stack_.size() <= height) return false;
    return stack_.back().boundaries > (height == 0 ? 0 : stack_[height - 1].boundaries);
  }

 private:
  struct Entry {
    std::string name;
    bool open;
    std::size_t boundaries;  ///< boundary elements at or below this one
  };
  std::vector<Entry> stack_;
  std::unordered_map<std::string, std::vector<std::size_t>> where_;  // open positions by name
  std::size_t depth_ = 0;
};

}  // namespace

bool nests_deeper_than(std::string_view s, std::size_t limit) {
  OpenElements open;
  bool foreign = false;  // an svg or math element has been seen
  bool frameset = false;  // a frameset has been seen: the tree builder ignores raw-text elements but noframes
  // A select may be open: the tree builder ignores style, title and the like inside one, so their
  // text is tokenized. Cleared by an end tag of select, unless a template opened since then (the
  // select is then out of that end tag's reach).
  bool select_may_be_open = false;
  std::size_t templates_at_select = 0;
  // A select is surely open, with nothing but options inside so far: options close one another.
  bool select_is_open = false;
  // Each counted open table: whether a cell, caption or template opened in it (until then the tree
  // builder reads it "in table", where a table's start tag closes the open table), and where its
  // open cell begins (the cell's end, or the next cell or row, closes what opened in the cell).
  struct Table {
    bool cell_seen = false;
    std::size_t cell = OpenElements::kNone;
  };
  std::vector<Table> tables;
  // Closes what opened from `height` up, keeping the tables in step.
  auto close_from = [&](std::size_t height) {
    open.close_from(height);
    while (tables.size() > open.count("table")) tables.pop_back();
  };
  // List items and definitions close their own kind only: an li opened straight in a dd or dt
  // (or the other way round) nests, so such a switch counts, until a counted element opens.
  char last_item = 0;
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
    // Closing through other elements is modelled only where the tree builder surely does it.
    const bool closes_through = !foreign && !frameset && !select_may_be_open;
    // The end of a table's cell, row or section, or the start of another, closes the open cell.
    const bool ends_cell = name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" ||
                           name == "tfoot" || (!end_tag && (name == "caption" || name == "col" || name == "colgroup"));
    if (closes_through && ends_cell && !tables.empty() && tables.back().cell != OpenElements::kNone) {
      if (!open.boundary_from(tables.back().cell)) close_from(tables.back().cell);
      tables.back().cell = OpenElements::kNone;
    }
    if (end_tag) {
      if (!option && name != "script") select_is_open = false;
      if (name == "select" && open.count("template") <= templates_at_select) select_may_be_open = false;
      const std::size_t at = open.innermost(name);
      if (at == OpenElements::kNone) continue;
      if (name == "table" && closes_through && !open.boundary_from(at + 1)) {
        close_from(at);  // the table and all inside it
      } else {
        open.close_one(name);
        if (name == "table") tables.pop_back();
      }
      continue;
    }
    const unsigned traits = traits_of(name);
    if (traits & kForeign) foreign = true;
    if (name == "frameset") frameset = true;
    if (name == "select") {
      const std::size_t templates = open.count("template");
      templates_at_select = select_may_be_open ? std::min(templates_at_select, templates) : templates;
      select_may_be_open = true;
      select_is_open = !select_is_open;  // a select inside a select closes it
    } else if (!option && name != "script") {
      select_is_open = false;
    }
    if (!foreign && !tables.empty()) {
      if (name == "td" || name == "th" || name == "caption" || name == "template") {
        tables.back().cell_seen = true;
        if (closes_through && (name == "td" || name == "th")) tables.back().cell = open.height();
      } else if (name == "table" && !tables.back().cell_seen) {
        if (closes_through) {
          close_from(open.innermost("table"));  // the open table and all inside it
        } else {
          open.close_one(name);
          tables.pop_back();
        }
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
      open.push(name);
      if (open.depth() > limit) return true;
      if (name == "table") tables.push_back(Table{});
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
