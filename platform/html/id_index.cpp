#include "platform/html/id_index.h"

#include <gumbo.h>

#include "platform/html/tree.h"

namespace platform::html {

IdIndex::IdIndex(const Node& scope) {
  if (!scope) return;
  walk_descendants(scope.raw(), [&](const GumboNode* n) {
    if (is_element_node(n))
      if (const GumboAttribute* id = gumbo_get_attribute(&n->v.element.attributes, "id"))
        first_.emplace(std::string_view(id->value), Node(n));
    return true;
  });
}

Node IdIndex::find(std::string_view id) const {
  auto it = first_.find(id);
  return it == first_.end() ? Node() : it->second;
}

}  // namespace platform::html
