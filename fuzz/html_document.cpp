// The HTML document, its selectors and its serialiser. Input: a selector on the first line, the
// document after it. The first match is the first of all matches, every match matches and comes
// once, and the serialised tree, its texts and attributes are UTF-8.

#include <set>

#include "fuzz/fuzz_support.h"
#include "platform/html/document.h"
#include "platform/html/selector.h"

using platform::html::Document;
using platform::html::Node;
using platform::html::Selector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [selector_text, html] = fuzz::head_and_rest(fuzz::text(data, size));
  Document doc = Document::parse(html);
  const std::string serialised = doc.root().inner_html();
  fuzz::check(fuzz::utf8(serialised), "the serialised document is UTF-8");

  if (auto selector = Selector::parse(selector_text)) {
    const auto all = selector->select(doc.root());
    const Node first = selector->select_first(doc.root());
    fuzz::check(all.empty() ? !first : first == all.front(), "the first match is the first of all matches");
    std::set<const void*> seen;
    for (const auto& n : all) {
      fuzz::check(n.is_element() && selector->matches(n), "every match matches");
      fuzz::check(seen.insert(n.raw()).second, "each element matches once");
      fuzz::check(fuzz::utf8(n.text()) && fuzz::utf8(n.outer_html()), "element texts are UTF-8");
    }
    const auto by_text = doc.select(selector_text);
    fuzz::check(by_text.size() == all.size(), "a selector text selects as its parsed form does");
  }

  // Nodes and attributes read back as UTF-8 while walking the tree (without recursion).
  std::vector<Node> stack{doc.root()};
  std::size_t visited = 0;
  while (!stack.empty() && visited < 20000) {
    Node n = stack.back();
    stack.pop_back();
    ++visited;
    for (const auto& [name, value] : n.attrs()) fuzz::check(fuzz::utf8(name) && fuzz::utf8(value), "attributes are UTF-8");
    fuzz::check(fuzz::utf8(n.tag()), "tag names are UTF-8");
    for (const auto& c : n.children()) stack.push_back(c);
  }
  return 0;
}
