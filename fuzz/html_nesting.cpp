// The nesting bound of the HTML layer. Input: a page. A page let through at a small bound never
// makes gumbo build a tree more than a small factor deeper than that bound (the pass must not
// skip or close what the tree builder keeps open).

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/html/document.h"
#include "platform/html/nesting.h"
#include "platform/html/tree.h"

using platform::html::Document;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kBound = 16;
  const std::string_view html = fuzz::text(data, size);
  if (platform::html::nests_deeper_than(html, kBound)) return 0;
  const Document doc = Document::parse(html, SIZE_MAX);
  const std::size_t deepest = platform::html::element_depth(doc.root().raw());
  fuzz::check(deepest <= 8 * kBound + 8, "a page let through nests within a small factor of the bound");
  return 0;
}
