#pragma once
// The elements of a parsed page by id, indexed in one walk.

#include <string_view>
#include <unordered_map>

#include "platform/html/document.h"

namespace platform::html {

/// The first element in document order with each id beneath a node; valid while its Document lives.
class IdIndex {
 public:
  explicit IdIndex(const Node& scope);

  /// The first element whose id attribute equals `id` exactly; empty when none.
  Node find(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, Node> first_;  ///< keys point into the Document
};

}  // namespace platform::html
