#include "src/email/html_text_markup.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace email::parse {
namespace {

/// What the rendering and the nesting model know of an element.
enum Trait : unsigned {
  kKept = 1,       ///< its tags are passed on
  kVoid = 2,       ///< never has contents
  kBoundary = 4,   ///< ends the scope in which an end tag looks for its element
  kClosesP = 8,    ///< its start tag closes an open p
  kRawText = 16,   ///< its contents are text up to its own end tag
  kHeading = 32,
  kNeverPopped = 64,  ///< html, head, body: not counted, as the tree builder holds one of each
};

struct Element {
  const char* name;
  unsigned traits;
};

constexpr unsigned K = kKept;
// The elements the HTML standard calls special, plus option and optgroup; every other element
// (phrasing, formatting, unknown) is dropped.
constexpr Element kElements[] = {
    {"address", K | kClosesP}, {"applet", K | kBoundary}, {"area", K | kVoid}, {"article", K | kClosesP},
    {"aside", K | kClosesP}, {"base", K | kVoid}, {"basefont", K | kVoid}, {"bgsound", K | kVoid},
    {"blockquote", K | kClosesP}, {"body", K | kNeverPopped}, {"br", K | kVoid}, {"button", K},
    {"caption", K | kBoundary}, {"center", K | kClosesP}, {"col", K | kVoid}, {"colgroup", K},
    {"dd", K | kClosesP}, {"details", K | kClosesP}, {"dialog", K | kClosesP}, {"dir", K | kClosesP},
    {"div", K | kClosesP}, {"dl", K | kClosesP}, {"dt", K | kClosesP}, {"embed", K | kVoid},
    {"fieldset", K | kClosesP}, {"figcaption", K | kClosesP}, {"figure", K | kClosesP}, {"footer", K | kClosesP},
    {"form", K | kClosesP}, {"frame", K | kVoid}, {"frameset", K}, {"h1", K | kClosesP | kHeading},
    {"h2", K | kClosesP | kHeading}, {"h3", K | kClosesP | kHeading}, {"h4", K | kClosesP | kHeading},
    {"h5", K | kClosesP | kHeading}, {"h6", K | kClosesP | kHeading}, {"head", K | kNeverPopped},
    {"header", K | kClosesP}, {"hgroup", K | kClosesP}, {"hr", K | kVoid | kClosesP}, {"html", K | kNeverPopped},
    {"iframe", K | kRawText}, {"img", K | kVoid}, {"input", K | kVoid}, {"keygen", K | kVoid},
    {"li", K | kClosesP}, {"link", K | kVoid}, {"listing", K | kClosesP}, {"main", K | kClosesP},
    {"marquee", K | kBoundary}, {"menu", K | kClosesP}, {"meta", K | kVoid}, {"nav", K | kClosesP},
    {"noembed", K | kRawText}, {"noframes", K | kRawText}, {"noscript", K}, {"object", K | kBoundary},
    {"ol", K | kClosesP}, {"optgroup", K}, {"option", K}, {"p", K | kClosesP}, {"param", K | kVoid},
    {"plaintext", K | kClosesP}, {"pre", K | kClosesP}, {"script", K | kRawText}, {"section", K | kClosesP},
    {"select", K}, {"source", K | kVoid}, {"style", K | kRawText}, {"summary", K | kClosesP},
    {"table", K | kClosesP | kBoundary}, {"tbody", K}, {"td", K | kBoundary}, {"template", K | kBoundary},
    {"textarea", K | kRawText}, {"tfoot", K}, {"th", K | kBoundary}, {"thead", K}, {"title", K | kRawText},
    {"tr", K}, {"track", K | kVoid}, {"ul", K | kClosesP}, {"wbr", K | kVoid}, {"xmp", K | kClosesP | kRawText},
};

/// The traits of a lower-case tag name; 0 for an element whose tags are dropped.
unsigned traits_of(std::string_view name) {
  if (name.size() > 10) return 0;
  for (const Element& e : kElements) {
    if (name == e.name) return e.traits;
  }
  return 0;
}

/// The open elements as the tree builder would roughly hold them.
class Nesting {
 public:
  /// Admits a start tag (answers false when it would open an element beyond the limit).
  bool open(const std::string& name, unsigned traits) {
    // html, head and body exist once: a second start tag only adds attributes to the first.
    if (traits & (kVoid | kNeverPopped)) return true;
    if (traits & kClosesP) close_if_open("p", kBoundary, /*button*/ true);
    if (name == "li") close_if_open("li", kBoundary, false, /*list*/ true);
    if (name == "dd" || name == "dt") {
      close_if_open("dd", kBoundary);
      close_if_open("dt", kBoundary);
    }
    if (name == "td" || name == "th") {
      close_if_open("td", kBoundary);
      close_if_open("th", kBoundary);
    }
    if (name == "tr") close_if_open("tr", kBoundary);
    if (name == "option" && !stack_.empty() && stack_.back().first == "option") pop();
    if ((traits & kHeading) && !stack_.empty() && (stack_.back().second & kHeading)) pop();
    if (name == "table" && !stack_.empty() && stack_.back().first == "table") pop();
    if (stack_.size() >= kMaxTextNesting) return false;
    stack_.emplace_back(name, traits);
    return true;
  }

  /// An end tag closes its element when it is open within scope.
  void close(const std::string& name, unsigned traits) {
    if (traits & (kVoid | kNeverPopped)) return;
    if (name == "form") {
      // The form's end tag takes the form alone off the stack and leaves what is inside it open.
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].first == "form") {
          stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
          return;
        }
        if (stack_[i].second & kBoundary) return;
      }
      return;
    }
    close_if_open(name, kBoundary, name == "p", name == "li");
  }

 private:
  void pop() { stack_.pop_back(); }

  /// Pops up to and including the innermost `name` when no scope boundary stands above it.
  void close_if_open(std::string_view name, unsigned boundary, bool button_scope = false, bool list_scope = false) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const auto& [open_name, traits] = stack_[i];
      if (open_name == name) {
        stack_.resize(i);
        return;
      }
      if (traits & boundary) return;
      if (button_scope && open_name == "button") return;
      if (list_scope && (open_name == "ol" || open_name == "ul")) return;
    }
  }

  std::vector<std::pair<std::string, unsigned>> stack_;
};

/// The end of a tag that starts at `html[i]` ("<" then a name): past its ">", or the end.
/// Attribute values in quotes may hold ">"; an unquoted value ends at a blank or ">".
std::size_t tag_end(std::string_view html, std::size_t i) {
  const std::size_t n = html.size();
  ++i;  // "<"
  if (i < n && html[i] == '/') ++i;
  while (i < n && !base::is_ascii_whitespace(html[i]) && html[i] != '/' && html[i] != '>') ++i;  // the name
  while (i < n) {
    const char c = html[i];
    if (c == '>') return i + 1;
    if (base::is_ascii_whitespace(c) || c == '/') {
      ++i;
      continue;
    }
    // An attribute name (its first character may be "="), then perhaps a value.
    ++i;
    while (i < n && !base::is_ascii_whitespace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    std::size_t j = i;
    while (j < n && base::is_ascii_whitespace(html[j])) ++j;
    if (j >= n || html[j] != '=') {
      i = j;
      continue;
    }
    ++j;
    while (j < n && base::is_ascii_whitespace(html[j])) ++j;
    if (j < n && (html[j] == '"' || html[j] == '\'')) {
      const std::size_t close = html.find(html[j], j + 1);
      i = close == std::string_view::npos ? n : close + 1;
    } else {
      while (j < n && !base::is_ascii_whitespace(html[j]) && html[j] != '>') ++j;
      i = j;
    }
  }
  return n;
}

/// The end of a comment whose "<!--" starts at `html[i]`, as the HTML5 tokenizer ends it.
std::size_t comment_end(std::string_view html, std::size_t i) {
  std::size_t j = i + 4;
  if (html.compare(j, 1, ">") == 0) return j + 1;
  if (html.compare(j, 2, "->") == 0) return j + 2;
  for (; j < html.size(); ++j) {
    if (html[j] != '-') continue;
    if (html.compare(j, 3, "-->") == 0) return j + 3;
    if (html.compare(j, 4, "--!>") == 0) return j + 4;
  }
  return html.size();
}

/// The position of the end tag "</name" (any case) that closes raw text from `from`; the end when none.
std::size_t raw_text_end(std::string_view html, std::size_t from, const std::string& name) {
  std::size_t i = from;
  while ((i = html.find("</", i)) != std::string_view::npos) {
    std::size_t k = 0;
    while (k < name.size() && i + 2 + k < html.size() && base::ascii_lower(html[i + 2 + k]) == name[k]) ++k;
    if (k == name.size()) {
      const std::size_t after = i + 2 + k;
      if (after >= html.size() || base::is_ascii_whitespace(html[after]) || html[after] == '/' || html[after] == '>') return i;
    }
    i += 2;
  }
  return html.size();
}

}  // namespace

std::string text_markup(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  Nesting nesting;
  const std::size_t n = html.size();
  std::size_t i = 0;
  std::string name;
  while (i < n) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = comment_end(html, i);
      out.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    const bool closing = i + 1 < n && html[i + 1] == '/';
    const std::size_t name_at = i + (closing ? 2 : 1);
    if (name_at >= n || !base::is_ascii_letter(html[name_at])) {
      if (i + 1 < n && (html[i + 1] == '!' || html[i + 1] == '?' || closing)) {
        // A doctype, a bogus comment or a broken end tag: up to the next ">".
        const std::size_t gt = html.find('>', i);
        const std::size_t end = gt == std::string_view::npos ? n : gt + 1;
        out.append(html.substr(i, end - i));
        i = end;
      } else {
        out += '<';  // a "<" in text
        ++i;
      }
      continue;
    }
    name.clear();
    for (std::size_t k = name_at; k < n && !base::is_ascii_whitespace(html[k]) && html[k] != '/' && html[k] != '>'; ++k) {
      name += base::ascii_lower(html[k]);
      if (name.size() > 16) break;
    }
    const std::size_t end = tag_end(html, i);
    const unsigned traits = traits_of(name);
    if (!(traits & kKept)) {
      i = end;  // an inline or unknown element: its tag goes, its text stays
      continue;
    }
    if (closing) {
      nesting.close(name, traits);
      out.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    if (!nesting.open(name, traits)) {
      i = end;
      continue;
    }
    out.append(html.substr(i, end - i));
    i = end;
    if (name == "plaintext") {
      out.append(html.substr(i));
      break;
    }
    if (traits & kRawText) {
      const std::size_t stop = raw_text_end(html, i, name);
      out.append(html.substr(i, stop - i));
      i = stop;
    }
  }
  return out;
}

}  // namespace email::parse
