#pragma once
// The elements of a parsed page by id, indexed in one walk.

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/html/document.h"

namespace platform::html {

/// The first element in document order with each id beneath a node; valid while its Document lives.
class IdIndex {
 public:
  explicit IdIndex(const Node& scope);

  /// The first element whose id attribute equals `id` exactly; empty when none.
  Node find(std::string_view id) const;

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view id;  ///< points into the Document
    Node element;         ///< empty for a free slot
  };
  std::vector<Slot> slots_;  ///< open addressing, linear probing; a power of two, at most half full
};

}  // namespace platform::html
