#pragma once
// Reading gumbo's node tree: what counts as an element, where children are, and a walk in
// document order that keeps deep trees from exhausting the stack.

#include <gumbo.h>

#include <utility>
#include <vector>

namespace platform::html {

/// True for the nodes that carry a tag and attributes (elements and templates).
inline bool is_element_node(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

/// The children of a document or element node; nullptr for a node that has none (text, comments).
inline const GumboVector* child_vector(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (is_element_node(n)) return &n->v.element.children;
  return nullptr;
}

/// Visits every node beneath `scope` (not `scope` itself) in document order until `visit` answers false.
template <class F>
void walk_descendants(const GumboNode* scope, F&& visit) {
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
  if (const GumboVector* kids = child_vector(scope)) stack.emplace_back(kids, 0);
  while (!stack.empty()) {
    auto& [vec, i] = stack.back();
    if (i >= vec->length) {
      stack.pop_back();
      continue;
    }
    auto* child = static_cast<const GumboNode*>(vec->data[i++]);
    if (!visit(child)) return;
    if (const GumboVector* kids = child_vector(child)) stack.emplace_back(kids, 0);
  }
}

}  // namespace platform::html
