#pragma once
// Parsed HTML documents: gumbo's error-tolerant HTML5 tree builder, with navigation, element text,
// selector queries (platform/html/selector.h) and serialisation back to HTML.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/html/nesting.h"

struct GumboInternalNode;
struct GumboInternalOutput;

namespace platform::html {

class Node;
class Selector;

/// Tells which elements a reading passes over, with everything inside them.
using LeaveOut = std::function<bool(const Node&)>;

/// A read-only handle on one node of a Document; valid while the Document lives.
class Node {
 public:
  /// The kinds of node a page holds.
  enum class Kind { document, element, text, comment, other };

  Node() = default;
  explicit Node(const GumboInternalNode* node) : node_(node) {}

  /// False for the empty handle.
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Node& other) const { return node_ == other.node_; }
  Kind kind() const;
  bool is_element() const { return kind() == Kind::element; }

  /// Lower-case tag name of an element ("" for other nodes).
  std::string tag() const;
  /// The attribute's value (attribute names are lower case); none when it is absent.
  std::optional<std::string_view> attr(std::string_view name) const;
  /// Every attribute of an element, in source order.
  std::vector<std::pair<std::string_view, std::string_view>> attrs() const;
  /// The text of a text node, or of all text nodes beneath an element in document order, untrimmed.
  std::string text() const;
  /// As text(), leaving out the descendant elements that `leave_out` answers true for.
  std::string text(const LeaveOut& leave_out) const;

  /// The parent element; empty at the top of the tree.
  Node parent() const;
  /// Every child node, in order.
  std::vector<Node> children() const;
  /// The child elements, in order.
  std::vector<Node> child_elements() const;
  /// The nodes after this one under the same parent, in order.
  std::vector<Node> following_siblings() const;
  /// The next sibling that is an element; empty when there is none.
  Node next_element_sibling() const;

  /// Elements beneath this node that match, in document order, each once.
  std::vector<Node> select(const Selector& selector) const;
  /// As above with a selector text; a text that does not parse matches nothing.
  std::vector<Node> select(std::string_view selector) const;
  /// The first match in document order; empty when none (or the selector does not parse).
  Node select_first(std::string_view selector) const;

  /// The node serialised as HTML (the element with its tags, a text escaped, a comment).
  std::string outer_html() const;
  /// As outer_html(), leaving out the descendant elements that `leave_out` answers true for.
  std::string outer_html(const LeaveOut& leave_out) const;
  /// The children of an element serialised as HTML.
  std::string inner_html() const;

  /// The gumbo node (for code of this layer).
  const GumboInternalNode* raw() const { return node_; }

 private:
  const GumboInternalNode* node_ = nullptr;
};

/// One parsed page; owns the tree that its Nodes point into.
class Document {
 public:
  /// Parses a whole document; malformed input is repaired by the HTML5 rules. A page that can
  /// nest elements deeper than `max_nesting` (platform/html/nesting.h) is refused before the tree
  /// builder runs: the document is then the tree of an empty page, and refusal() says why.
  static Document parse(std::string_view html, std::size_t max_nesting = kMaxNesting);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  /// Why the page was refused ("elements nested more than 512 deep"); empty when it was parsed.
  const std::string& refusal() const { return refusal_; }
  /// The document node.
  Node root() const;
  /// Elements of the whole document that match, in document order, each once.
  std::vector<Node> select(const Selector& selector) const { return root().select(selector); }
  std::vector<Node> select(std::string_view selector) const { return root().select(selector); }
  Node select_first(std::string_view selector) const { return root().select_first(selector); }

 private:
  Document() = default;
  std::unique_ptr<std::string> source_;  ///< gumbo's tree points into this text
  GumboInternalOutput* output_ = nullptr;
  std::string refusal_;
};

}  // namespace platform::html
