/*
 * Turns HTML text into a gumbo tree and answers questions about its nodes. Document::parse checks
 * the nesting, bounds the numeric references and hands gumbo a copy of the text that the Document
 * keeps for as long as the tree. The Node methods read straight through a raw gumbo pointer and
 * give an empty result for an empty handle. Text is gathered by a pruned walk, while selecting and
 * serialising are passed on to the selector and serialiser.
 */
#include "platform/html/document.h"

#include <gumbo.h>

#include <string>
#include <string_view>

#include "platform/html/selector.h"
#include "platform/html/serialize.h"
#include "platform/html/tree.h"

namespace platform::html {

namespace {

/// The page with every numeric character reference too large for any code point written as
/// U+110000, which the parser turns into U+FFFD as HTML5 says. gumbo adds the digits up in an int
/// without a bound, and a long enough reference wraps around to bytes that are not UTF-8
/// ("&#x2ccefffffffffd;" gave a lone 0xFD). References inside script and style text, which are not
/// decoded, are rewritten alike; only such oversized ones change.
std::string with_bounded_references(std::string_view html) {
  const auto digit = [](char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t amp = html.find("&#", i);
    if (amp == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    std::size_t j = amp + 2;
    const bool hex = j < html.size() && (html[j] == 'x' || html[j] == 'X');
    if (hex) ++j;
    // Copies everything up to and including "&#" or "&#x", so that only the digits are left to
    // decide on.
    out.append(html.substr(i, j - i));
    const std::size_t start = j;
    while (j < html.size() && html[j] == '0') ++j;
    // Leading zeros do not count towards the size: "&#x000041;" has two significant digits and is
    // copied with its zeros.
    const std::size_t significant = j;
    while (j < html.size() && digit(html[j], hex)) ++j;
    // The largest code point is 10FFFF in hex (6 digits) and 1114111 in decimal (7 digits), so a
    // longer run is surely too large: "&#x1234567;" becomes "&#x110000;". A shorter run that is
    // still too large, such as "&#x110001;", fits an int and is left to the parser.
    if (j - significant > (hex ? 6u : 7u)) {
      out += hex ? "110000" : "1114112";
    } else {
      out.append(html.substr(start, j - start));
    }
    // Goes on right after the digits, so a closing ';' is copied with the next stretch.
    i = j;
  }
  return out;
}

bool is_text_node(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// `leave_out` may be null, which keeps all text. Nodes that are neither text nor left out add
// nothing themselves and are only descended into.
void append_text(const GumboNode* n, const LeaveOut* leave_out, std::string& out) {
  if (is_text_node(n)) {
    out += n->v.text.text;
    return;
  }
  walk_pruned(
      n,
      [&](const GumboNode* child) {
        if (is_text_node(child)) {
          out += child->v.text.text;
          return Step::skip;
        }
        // Skipping prunes the whole subtree, so text nested deeper in a left-out element is
        // dropped as well.
        if (leave_out && is_element_node(child) && (*leave_out)(Node(child))) return Step::skip;
        return Step::descend;
      },
      [](const GumboNode*) {});
}

/// Parser settings: gumbo keeps a copy of the stack of open elements with every parse error it
/// records, so a deeply nested, never-closed page would take memory quadratic in its depth (some
/// 10 000 unclosed tags already take most of a gigabyte). Nothing reads those errors: none is kept.
const GumboOptions& parse_options() {
  // Built once, on first use. Parsing and destroying share these options, since gumbo takes its
  // allocator and deallocator from them.
  static const GumboOptions options = [] {
    GumboOptions o = kGumboDefaultOptions;
    // Gumbo's default of -1 means no limit.
    o.max_errors = 0;
    return o;
  }();
  return options;
}

}  // namespace

// An empty handle counts as `other`, which lets is_element() be called on it.
Node::Kind Node::kind() const {
  if (!node_) return Kind::other;
  switch (node_->type) {
    case GUMBO_NODE_DOCUMENT: return Kind::document;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return Kind::element;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: return Kind::text;
    case GUMBO_NODE_COMMENT: return Kind::comment;
    default: return Kind::other;
  }
}

std::string Node::tag() const {
  if (!node_ || !is_element_node(node_)) return {};
  return element_tag_name(node_);
}

// The comparison is exact, so `name` has to be given in lower case. An attribute written without a
// value gives an empty view, not nullopt. The view points into the tree and must not outlive the
// Document.
std::optional<std::string_view> Node::attr(std::string_view name) const {
  if (!node_ || !is_element_node(node_)) return std::nullopt;
  const GumboVector& a = node_->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    auto* at = static_cast<const GumboAttribute*>(a.data[i]);
    if (name == at->name) return std::string_view(at->value);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> Node::attrs() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (!node_ || !is_element_node(node_)) return out;
  const GumboVector& a = node_->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    auto* at = static_cast<const GumboAttribute*>(a.data[i]);
    out.emplace_back(at->name, at->value);
  }
  return out;
}

std::string Node::text() const {
  std::string out;
  if (node_) append_text(node_, nullptr, out);
  return out;
}

std::string Node::text(const LeaveOut& leave_out) const {
  std::string out;
  // An empty std::function is passed on as null, because calling it would throw.
  if (node_) append_text(node_, leave_out ? &leave_out : nullptr, out);
  return out;
}

Node Node::parent() const {
  // The document node is not an element, so climbing from any element ends with an empty Node
  // above html.
  if (!node_ || !node_->parent || !is_element_node(node_->parent)) return Node();
  return Node(node_->parent);
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  if (!node_) return out;
  if (const GumboVector* kids = child_vector(node_))
    for (unsigned i = 0; i < kids->length; ++i) out.emplace_back(static_cast<const GumboNode*>(kids->data[i]));
  return out;
}

std::vector<Node> Node::child_elements() const {
  std::vector<Node> out;
  for (const Node& n : children())
    if (n.is_element()) out.push_back(n);
  return out;
}

std::vector<Node> Node::following_siblings() const {
  std::vector<Node> out;
  if (!node_ || !node_->parent) return out;
  const GumboVector* kids = child_vector(node_->parent);
  if (!kids) return out;
  // The node's stored index gives its place among its siblings without a search.
  for (unsigned i = node_->index_within_parent + 1; i < kids->length; ++i)
    out.emplace_back(static_cast<const GumboNode*>(kids->data[i]));
  return out;
}

Node Node::next_element_sibling() const {
  if (!node_ || !node_->parent) return Node();
  const GumboVector* kids = child_vector(node_->parent);
  if (!kids) return Node();
  for (unsigned i = node_->index_within_parent + 1; i < kids->length; ++i) {
    auto* n = static_cast<const GumboNode*>(kids->data[i]);
    if (is_element_node(n)) return Node(n);
  }
  return Node();
}

std::vector<Node> Node::select(const Selector& selector) const { return selector.select(*this); }

// Parses the selector text on each call; for repeated queries, parse a Selector once and use the
// overload above.
std::vector<Node> Node::select(std::string_view selector) const {
  auto parsed = Selector::parse(selector);
  if (!parsed) return {};
  return parsed->select(*this);
}

Node Node::select_first(std::string_view selector) const {
  auto parsed = Selector::parse(selector);
  if (!parsed) return Node();
  return parsed->select_first(*this);
}

std::string Node::outer_html() const { return node_ ? serialize_node(node_) : std::string(); }

std::string Node::outer_html(const LeaveOut& leave_out) const {
  return node_ ? serialize_node(node_, leave_out) : std::string();
}

std::string Node::inner_html() const { return node_ ? serialize_children(node_) : std::string(); }

Document Document::parse(std::string_view html, std::size_t max_nesting) {
  Document d;
  // Has to run before gumbo sees the page. A refused page goes on as empty text, so the Document
  // still has a tree and root() works.
  if (nests_deeper_than(html, max_nesting)) {
    d.refusal_ = nesting_refusal(max_nesting);
    html = {};
  }
  // Held on the heap because gumbo's tree points into these characters: moving a Document then
  // leaves them where they are, while a short string held inline would change address.
  d.source_ = std::make_unique<std::string>(with_bounded_references(html));
  d.output_ = gumbo_parse_with_options(&parse_options(), d.source_->data(), d.source_->size());
  return d;
}

// The source is left without a tree, so its destructor frees nothing and its root() is empty.
// Nodes taken earlier stay valid, now tied to the new Document.
Document::Document(Document&& other) noexcept
    : source_(std::move(other.source_)),
      output_(std::exchange(other.output_, nullptr)),
      refusal_(std::move(other.refusal_)) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    // The old tree goes before the text it points into is replaced. Without the self-check above,
    // a self-move would destroy the tree it should keep.
    if (output_) gumbo_destroy_output(&parse_options(), output_);
    source_ = std::move(other.source_);
    output_ = std::exchange(other.output_, nullptr);
    refusal_ = std::move(other.refusal_);
  }
  return *this;
}

// Runs before the members are destroyed, so the source text outlives the tree.
Document::~Document() {
  if (output_) gumbo_destroy_output(&parse_options(), output_);
}

Node Document::root() const { return output_ ? Node(output_->document) : Node(); }

}  // namespace platform::html
