// The nesting bound of the HTML layer. Input: a page. A page let through at a small bound never
// makes gumbo build a tree more than a small factor deeper than that bound (the pass must not
// skip or close what the tree builder keeps open).

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/html/document.h"
#include "platform/html/nesting.h"

using platform::html::Document;
using platform::html::Node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kBound = 16;
  const std::string_view html = fuzz::text(data, size);
  if (platform::html::nests_deeper_than(html, kBound)) return 0;
  const Document doc = Document::parse(html, SIZE_MAX);
  std::size_t deepest = 0;
  std::vector<std::pair<Node, std::size_t>> stack{{doc.root(), 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for (const Node& child : node.child_elements()) stack.emplace_back(child, depth + 1);
  }
  fuzz::check(deepest <= 8 * kBound + 8, "a page let through nests within a small factor of the bound");
  return 0;
}
