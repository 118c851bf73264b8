/*
 * Builds a hash table from id to element in one walk, so that find() need not walk the page again.
 * The constructor and find() have to probe alike, with the same hash, mask and step, or stored ids
 * would be missed.
 */
#include "platform/html/id_index.h"

#include <gumbo.h>

#include <functional>
#include <utility>

#include "platform/html/tree.h"

namespace platform::html {

IdIndex::IdIndex(const Node& scope) {
  if (!scope) return;
  std::vector<std::pair<std::string_view, const GumboNode*>> found;
  walk_descendants(scope.raw(), [&](const GumboNode* n) {
    if (is_element_node(n))
      if (const GumboAttribute* id = gumbo_get_attribute(&n->v.element.attributes, "id"))
        found.emplace_back(id->value, n);
    return true;
  });
  // At least half the slots stay free, which is what ends the probing for an absent id: 9 ids give
  // 32 slots.
  std::size_t size = 16;
  while (size < 2 * found.size()) size *= 2;
  slots_.resize(size);
  for (const auto& [id, n] : found) {  // in document order: the first of each id stays
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t i = hash & (size - 1);; i = (i + 1) & (size - 1)) {
      Slot& slot = slots_[i];
      if (!slot.element) {
        slot = Slot{hash, id, Node(n)};
        break;
      }
      if (slot.hash == hash && slot.id == id) break;
    }
  }
}

Node IdIndex::find(std::string_view id) const {
  // An empty scope leaves no slots, and the mask below would wrap around.
  if (slots_.empty()) return Node();
  const std::size_t hash = std::hash<std::string_view>{}(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.element) return Node();
    if (slot.hash == hash && slot.id == id) return slot.element;
  }
}

}  // namespace platform::html
