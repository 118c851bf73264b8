/*
 * Turns selector text into lists of compounds and tests them against gumbo's nodes. The parser
 * moves one cursor through the text, and a failure at any depth makes the whole text no selector.
 * A single element is tested by climbing its parents; a walk over a subtree instead carries match
 * counts down from ancestor to descendant, so no element has to climb again. Those counts form a
 * stack that must follow the walk: an element is tested first, then pushed, and popped once its
 * children are done. The select functions differ just in the callback that says when to stop.
 */
#include "platform/html/selector.h"

#include <gumbo.h>

#include "base/ascii.h"
#include "base/hex.h"
#include "platform/html/serialize.h"
#include "platform/html/tree.h"
#include "base/utf8.h"

namespace platform::html {

namespace {

// Bytes from 0x80 up count as name characters, so a UTF-8 sequence passes through byte by byte
// without being decoded.
bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c >= 0x80;
}

/// Appends the code point of a CSS escape as UTF-8 (zero, surrogates and values past U+10FFFF as U+FFFD).
void append_escaped(unsigned long cp, std::string& out) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  base::append_utf8(out, static_cast<std::uint32_t>(cp));
}

/// A recursive-descent reader of the supported selector grammar.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Another selector must follow each comma, so "a," fails, as does an empty text: complex() is
  // called again and finds no compound.
  std::optional<std::vector<Selector::Complex>> list() {
    std::vector<Selector::Complex> out;
    for (;;) {
      skip_ws();
      auto c = complex();
      if (!c) return std::nullopt;
      out.push_back(std::move(*c));
      skip_ws();
      if (at_end()) return out;
      if (peek() != ',') return std::nullopt;
      ++i_;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // The '\0' given at the end equals no syntax character, so callers can compare without testing
  // for the end first.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  void skip_ws() {
    while (!at_end() && base::is_ascii_whitespace(s_[i_])) ++i_;
  }

  // White space is skipped before it is judged, since it may be a combinator or mere padding
  // before a comma or the end. In "a > b" the blank is taken as a combinator, then compound()
  // finds nothing it can read at '>' and the parse fails.
  std::optional<Selector::Complex> complex() {
    Selector::Complex out;
    for (;;) {
      auto c = compound();
      if (!c) return std::nullopt;
      out.push_back(std::move(*c));
      std::size_t before = i_;
      skip_ws();
      if (at_end() || peek() == ',') return out;
      // An unmoved cursor means two compounds touch, as in "a*".
      if (i_ == before) return std::nullopt;  // compounds must be separated by white space
    }
  }

  // A type or '*' can stand only at the front; ids, classes and attribute tests follow in any
  // order. '*' leaves the type empty, so "*.x" and ".x" give equal compounds; `any` tells a lone
  // '*' from nothing read.
  std::optional<Selector::Compound> compound() {
    Selector::Compound c;
    bool any = false;
    if (peek() == '*') {
      ++i_;
      any = true;
    } else if (starts_ident()) {
      auto name = ident();
      if (!name) return std::nullopt;
      c.type = base::ascii_lowercase(*name);
      any = true;
    }
    for (;;) {
      char ch = peek();
      if (ch == '#') {
        ++i_;
        auto name = name_token();
        if (!name) return std::nullopt;
        c.ids.push_back(std::move(*name));
      } else if (ch == '.') {
        ++i_;
        if (!starts_ident()) return std::nullopt;
        auto name = ident();
        if (!name) return std::nullopt;
        c.classes.push_back(std::move(*name));
      } else if (ch == '[') {
        ++i_;
        auto a = attribute();
        if (!a) return std::nullopt;
        c.attrs.push_back(std::move(*a));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return std::nullopt;
    return c;
  }

  std::optional<Selector::AttrTest> attribute() {
    Selector::AttrTest a;
    skip_ws();
    if (!starts_ident()) return std::nullopt;
    auto name = ident();
    if (!name) return std::nullopt;
    a.name = base::ascii_lowercase(*name);
    skip_ws();
    char ch = peek();
    if (ch == ']') {
      ++i_;
      return a;
    }
    using Op = Selector::AttrTest::Op;
    if (ch == '=') {
      a.op = Op::equals;
      ++i_;
    } else {
      // The remaining operators are two characters long, so '=' must come right after the first
      // one: "[a~=v]" goes on, "[a~v]" fails.
      if (i_ + 1 >= s_.size() || s_[i_ + 1] != '=') return std::nullopt;
      switch (ch) {
        case '~': a.op = Op::includes; break;
        case '|': a.op = Op::dash; break;
        case '^': a.op = Op::prefix; break;
        case '$': a.op = Op::suffix; break;
        case '*': a.op = Op::contains; break;
        default: return std::nullopt;
      }
      i_ += 2;
    }
    skip_ws();
    if (peek() == '"' || peek() == '\'') {
      auto v = string_token();
      if (!v) return std::nullopt;
      a.value = std::move(*v);
    } else if (starts_ident()) {
      auto v = ident();
      if (!v) return std::nullopt;
      a.value = std::move(*v);
    } else {
      return std::nullopt;
    }
    skip_ws();
    if (peek() != ']') return std::nullopt;
    ++i_;
    return a;
  }

  // A backslash that ends the text or stands before a newline starts no escape.
  bool starts_escape(std::size_t at) const { return at + 1 < s_.size() && s_[at] == '\\' && s_[at + 1] != '\n'; }

  // Looks ahead without moving the cursor. After one leading '-' a letter, '_', a non-ASCII byte,
  // an escape or a second '-' must follow: "-a" and "--x" start a name, "-1" and a lone "-" do
  // not.
  bool starts_ident() const {
    std::size_t j = i_;
    if (j < s_.size() && s_[j] == '-') ++j;
    if (j >= s_.size()) return false;
    unsigned char c = static_cast<unsigned char>(s_[j]);
    if (c == '-' && j == i_ + 1) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80) return true;
    return starts_escape(j);
  }

  // Reads one escape after the backslash at i_.
  void escape(std::string& out) {
    // Callers have made sure that a byte follows the backslash, so the plain read at the end of
    // this method stays in range.
    ++i_;  // the backslash
    if (base::hex_value(peek()) >= 0) {
      unsigned long cp = 0;
      int n = 0;
      while (n < 6 && base::hex_value(peek()) >= 0) {
        cp = cp * 16 + static_cast<unsigned long>(base::hex_value(s_[i_]));
        ++i_;
        ++n;
      }
      // One blank after the digits belongs to the escape and marks its end: "\31 23" reads as
      // "123", whereas "\3123" is a single code point.
      if (base::is_ascii_whitespace(peek())) ++i_;
      append_escaped(cp, out);
      return;
    }
    out += s_[i_++];
  }

  std::optional<std::string> name_token() {
    std::string out;
    while (!at_end()) {
      if (starts_escape(i_)) {
        escape(out);
      } else if (is_name_char(static_cast<unsigned char>(s_[i_]))) {
        out += s_[i_++];
      } else {
        break;
      }
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  // Reads no more strictly than name_token(); the rule for the first characters is kept by the
  // callers, which ask starts_ident() beforehand.
  std::optional<std::string> ident() { return name_token(); }

  std::optional<std::string> string_token() {
    const char quote = s_[i_++];
    std::string out;
    while (!at_end()) {
      char c = s_[i_];
      if (c == quote) {
        ++i_;
        return out;
      }
      if (c == '\n') return std::nullopt;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return std::nullopt;
        // An escaped newline continues the string on the next line and adds nothing to the value.
        if (s_[i_ + 1] == '\n') {
          i_ += 2;
          continue;
        }
        escape(out);
        continue;
      }
      out += c;
      ++i_;
    }
    return std::nullopt;  // unterminated
  }

  std::string_view s_;
  std::size_t i_ = 0;
};


// A missing attribute gives nullptr and an empty one gives "", which lets [a] match an element
// with a="". The text belongs to the tree.
const char* attr_of(const GumboNode* n, const std::string& name) {
  const GumboVector& a = n->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    auto* at = static_cast<const GumboAttribute*>(a.data[i]);
    if (name == at->name) return at->value;
  }
  return nullptr;
}

// Compares whole words between white space, so "note" is not found in "footnote note2". An empty
// token, or one holding a blank, matches nothing.
bool has_token(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && base::is_ascii_whitespace(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !base::is_ascii_whitespace(list[j])) ++j;
    if (j > i && list.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

bool attr_matches(const GumboNode* n, const Selector::AttrTest& t) {
  const char* raw = attr_of(n, t.name);
  if (!raw) return false;
  std::string_view v(raw);
  using Op = Selector::AttrTest::Op;
  switch (t.op) {
    case Op::exists: return true;
    case Op::equals: return v == t.value;
    case Op::includes: return !t.value.empty() && has_token(v, t.value);
    case Op::dash:
      // For "en" this accepts "en" and "en-US" but not "english", whose third character is not
      // '-'.
      return v == t.value || (v.size() > t.value.size() && v.substr(0, t.value.size()) == t.value && v[t.value.size()] == '-');
    // An empty value is ruled out here and in the next two cases, because it is a prefix, suffix
    // and part of every string.
    case Op::prefix: return !t.value.empty() && v.substr(0, t.value.size()) == t.value;
    // The length is compared first: otherwise the subtraction would wrap around and substr would
    // throw.
    case Op::suffix: return !t.value.empty() && v.size() >= t.value.size() && v.substr(v.size() - t.value.size()) == t.value;
    case Op::contains: return !t.value.empty() && v.find(t.value) != std::string_view::npos;
  }
  return false;
}

bool compound_matches(const GumboNode* n, const Selector::Compound& c) {
  if (!c.type.empty()) {
    GumboTag tag = n->v.element.tag;
    // Known tags are compared by the parser's own name without building a string; unknown ones
    // need their name taken from the source text.
    if (tag != GUMBO_TAG_UNKNOWN) {
      if (c.type != gumbo_normalized_tagname(tag)) return false;
    } else if (c.type != element_tag_name(n)) {
      return false;
    }
  }
  for (const auto& id : c.ids) {
    const char* v = attr_of(n, "id");
    if (!v || id != v) return false;
  }
  if (!c.classes.empty()) {
    const char* v = attr_of(n, "class");
    if (!v) return false;
    for (const auto& cls : c.classes)
      if (!has_token(v, cls)) return false;
  }
  for (const auto& a : c.attrs)
    if (!attr_matches(n, a)) return false;
  return true;
}

bool complex_matches(const GumboNode* n, const Selector::Complex& cx) {
  if (cx.empty() || !compound_matches(n, cx.back())) return false;
  // Descendant combinators only: matching each compound to the nearest ancestor that fits is exact.
  const GumboNode* at = n->parent;
  // The last compound was matched against the element itself, so k runs from the one before it
  // down to 0; a lone compound skips the loop.
  for (std::size_t k = cx.size() - 1; k-- > 0;) {
    while (at && is_element_node(at) && !compound_matches(at, cx[k])) at = at->parent;
    if (!at || !is_element_node(at)) return false;
    // Moves on so that one ancestor cannot serve two compounds: "div div" needs two divs, one
    // inside the other.
    at = at->parent;
  }
  return true;
}

/// Matches a selector list against every element of a walk, in time linear in the walk: for each
/// complex selector it keeps, per open element, how many of its leading compounds the element and
/// its ancestors match, taken greedily from the top (which finds an embedding of the compounds in
/// the ancestor chain whenever one exists). An element matches a complex selector when every
/// compound but the last is matched above it and it matches the last.
class ListMatcher {
 public:
  ListMatcher(const std::vector<Selector::Complex>& list, const GumboNode* scope) : list_(list) {
    // This block of zeros stands for having nothing above, so push() and matches() find a block to
    // read even before any element is open.
    states_.assign(list.size(), 0);
    // Only combinators look above the scope: a list of compounds alone needs no ancestor.
    bool combinators = false;
    for (const auto& cx : list) combinators = combinators || cx.size() > 1;
    if (!combinators) return;
    std::vector<const GumboNode*> chain;  // the scope and its element ancestors, nearest first
    for (const GumboNode* at = scope; at && is_element_node(at); at = at->parent) chain.push_back(at);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      push(*it);
      // Drops the older block, as nothing will pop back above the scope. One block remains,
      // holding the counts up to and including the scope.
      states_.erase(states_.begin(), states_.begin() + static_cast<std::ptrdiff_t>(list_.size()));
    }
  }

  /// The element, whose parent is the innermost open element, matches.
  bool matches(const GumboNode* n) const {
    const std::size_t* top = states_.data() + states_.size() - list_.size();
    for (std::size_t i = 0; i < list_.size(); ++i) {
      const auto& cx = list_[i];
      // "ul li a" needs a count of 2 here, which is also the highest push() lets it reach.
      if (!cx.empty() && top[i] + 1 >= cx.size() && compound_matches(n, cx.back())) return true;
    }
    return false;
  }
  /// The element becomes the innermost open element.
  void push(const GumboNode* n) {
    const std::size_t base = states_.size() - list_.size();
    for (std::size_t i = 0; i < list_.size(); ++i) {
      std::size_t k = states_[base + i];
      // A count rises by at most one per element. For "div div a" an outer div gives 1, an inner
      // one 2, and a third leaves it at 2.
      if (k + 1 < list_[i].size() && compound_matches(n, list_[i][k])) ++k;
      states_.push_back(k);
    }
  }
  /// The innermost open element is closed.
  void pop() { states_.resize(states_.size() - list_.size()); }

 private:
  // Held by reference, so the list must outlive the matcher.
  const std::vector<Selector::Complex>& list_;
  std::vector<std::size_t> states_;  ///< one block of list_.size() counts per open element
};

}  // namespace

void Selector::run(const Node& scope, const LeaveOut* leave_out, const std::function<bool(const Node&)>& found) const {
  const GumboNode* root = scope.raw();
  if (!root || list_.empty()) return;
  ListMatcher matcher(list_, root);
  walk_pruned(
      root,
      [&](const GumboNode* n) {
        if (!is_element_node(n)) return Step::descend;
        // A skipped element is neither pushed nor reported as left, so the stack stays in step
        // with the walk.
        if (leave_out && (*leave_out)(Node(n))) return Step::skip;
        // Tested before the push, or a lone div would count as its own ancestor and match "div
        // div".
        if (matcher.matches(n) && !found(Node(n))) return Step::stop;
        matcher.push(n);
        return Step::descend;
      },
      [&](const GumboNode* n) {
        if (is_element_node(n)) matcher.pop();
      });
}

// The compounds own their strings, so the text need not outlive the call.
std::optional<Selector> Selector::parse(std::string_view text) {
  Parser p(text);
  auto list = p.list();
  if (!list) return std::nullopt;
  Selector s;
  s.list_ = std::move(*list);
  return s;
}

bool Selector::matches(const Node& element) const {
  const GumboNode* n = element.raw();
  if (!n || !is_element_node(n)) return false;
  for (const auto& cx : list_)
    if (complex_matches(n, cx)) return true;
  return false;
}

void Selector::walk(const Node& scope, const std::function<void(const Node&, bool matches)>& enter,
                    const std::function<void(const Node&)>& leave) const {
  const GumboNode* root = scope.raw();
  if (!root) return;
  ListMatcher matcher(list_, root);
  walk_pruned(
      root,
      [&](const GumboNode* n) {
        if (!is_element_node(n)) return Step::descend;
        // Nothing is skipped or stopped in this walk, so every `enter` is paired with a `leave`,
        // also for elements without children.
        enter(Node(n), !list_.empty() && matcher.matches(n));
        matcher.push(n);
        return Step::descend;
      },
      [&](const GumboNode* n) {
        if (!is_element_node(n)) return;
        matcher.pop();
        leave(Node(n));
      });
}

std::vector<Node> Selector::select(const Node& scope, std::size_t limit) const {
  std::vector<Node> out;
  // Needed because the callback stores a node before it compares with the limit, so a limit of 0
  // would still return one.
  if (limit == 0) return out;
  run(scope, nullptr, [&](const Node& n) {
    out.push_back(n);
    return out.size() < limit;
  });
  return out;
}

Node Selector::select_first(const Node& scope, const LeaveOut& leave_out) const {
  Node found;
  // An empty function becomes a null pointer, as calling it would throw.
  run(scope, leave_out ? &leave_out : nullptr, [&](const Node& n) {
    found = n;
    return false;
  });
  return found;
}

}  // namespace platform::html
