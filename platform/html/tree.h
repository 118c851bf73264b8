#pragma once
// Reading gumbo's node tree: what counts as an element, where children are, and walks in
// document order that keep deep trees from exhausting the stack.

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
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

/// What a pruned walk does after visiting a node.
enum class Step { descend, skip, stop };

/// Visits every node beneath `scope` in document order. `enter` answers whether to go into the
/// node's children, pass over them, or end the walk; `leave` is called once a node that was
/// descended into has had all its children visited (not after `stop`).
template <class Enter, class Leave>
void walk_pruned(const GumboNode* scope, Enter&& enter, Leave&& leave) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  if (child_vector(scope)) stack.emplace_back(scope, 0);
  while (!stack.empty()) {
    auto& [node, i] = stack.back();
    const GumboVector* kids = child_vector(node);
    if (i >= kids->length) {
      const GumboNode* done = node;
      stack.pop_back();
      if (!stack.empty()) leave(done);
      continue;
    }
    auto* child = static_cast<const GumboNode*>(kids->data[i++]);
    const Step step = enter(child);
    if (step == Step::stop) return;
    if (step == Step::descend && child_vector(child)) stack.emplace_back(child, 0);
  }
}

/// How many elements deep the tree beneath `scope` goes (0 when it holds no element).
inline std::size_t element_depth(const GumboNode* scope) {
  std::size_t depth = 0, deepest = 0;
  walk_pruned(
      scope,
      [&](const GumboNode* n) {
        if (!is_element_node(n)) return Step::skip;
        deepest = std::max(deepest, ++depth);
        return Step::descend;
      },
      [&](const GumboNode*) { --depth; });
  return deepest;
}

}  // namespace platform::html
