// The nesting bound of the HTML layer: which pages are refused before the tree builder runs, and
// that a page let through never nests much deeper in the tree the builder makes of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/html/document.h"
#include "platform/html/nesting.h"
#include "platform/html/tree.h"

using platform::html::Document;
using platform::html::kMaxNesting;
using platform::html::nests_deeper_than;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

/// The depth of the deepest element of the tree gumbo builds.
std::size_t tree_depth(const Document& doc) { return platform::html::element_depth(doc.root().raw()); }

struct Shape {
  const char* name;
  std::string page;
  bool refused;
};

TEST(HtmlNesting, ShapesRefusedOrLetThroughAndNeverDeeperThanTheBound) {
  constexpr std::size_t kLimit = 64;
  constexpr std::size_t kMany = 400;  // well past the limit
  const std::string divs = repeat("<div>", kMany);
  const std::vector<Shape> shapes = {
      // Deep nesting of every kind is refused.
      {"nested divs", divs, true},
      {"nested spans", repeat("<span>x", kMany), true},
      {"nested lists", repeat("<ul><li>item", kMany), true},
      {"tables in cells", repeat("<table><tr><td>cell", kMany), true},
      {"grid rows nested in cells", "<table id=g>" + repeat("<tr><td>1/1/2020<td>1<td>x<td>y<table>", kMany), true},
      {"ruby annotations without ruby", repeat("<rt>", kMany), true},
      {"list items and definitions inside one another", repeat("<li><dd>", kMany), true},
      {"lists and definition lists one after another", repeat("<ul><li>a<li>b</ul><dl><dt>t<dd>d<dd>e</dl>", 3000), false},
      {"option groups outside a select", repeat("<optgroup><option>", kMany), true},
      {"upper-case names", repeat("<DIV><Span>", kMany), true},
      // The limit itself passes, one more is refused; closed elements count no more.
      {"exactly the limit", repeat("<div>", kLimit), false},
      {"one over the limit", repeat("<div>", kLimit + 1), true},
      {"deep but closed, again and again", repeat(repeat("<div>", kLimit) + repeat("</div>", kLimit), 20), false},
      {"deep sections closed by their names in any case", repeat(repeat("<section>", kLimit) + repeat("</SECTION >", kLimit), 5),
       false},
      // Elements the tree builder closes by itself never add up.
      {"unclosed paragraphs", repeat("<p>text", 5000), false},
      {"unclosed list items", "<ul>" + repeat("<li>item", 5000) + "</ul>", false},
      {"unclosed rows and cells", "<table>" + repeat("<tr><td>a<td>b<th>c", 5000) + "</table>", false},
      {"unclosed definitions", "<dl>" + repeat("<dt>t<dd>d", 5000) + "</dl>", false},
      {"unclosed options and groups in a select", "<select>" + repeat("<optgroup label=g><option>a<option>b", 3000) + "</select>",
       false},
      {"void elements", repeat("<br><img src=x><input name=a><meta charset=utf-8><hr><wbr><col><image>", 3000), false},
      {"unclosed links", repeat("<a href=x>link ", 3000), false},
      {"html, head and body again and again", repeat("<html><head><body>", 3000), false},
      {"a table straight inside a table closes it", repeat("<table><col>x", 3000), false},
      {"a table inside a caption or template nests", repeat("<table><caption>c", kMany / 2) + repeat("<table><template>", kMany / 2),
       true},
      {"elements left open in cells that are closed", "<table>" + repeat("<tr><td><div>x</td><th><span><b>y</th></tr>", 3000),
       false},
      {"elements left open in cells that are never closed", "<table>" + repeat("<tr><td><div>a<td><span>b<tr><td><ul>c", 3000),
       false},
      {"elements left open in tables that are closed", repeat("<table><tr><td><div><span>x</table>", 3000), false},
      {"a cell's end does not reach past an object", "<table><tr><td>" + repeat("<object><div></td>", kMany), true},
      {"a table's start in a frameset is ignored", repeat("<frameset><table>", kMany), true},
      {"table sections and captions", repeat("<table><caption>c<colgroup><thead><tr><td>a<tbody><tr><td>b<tfoot></table>", 3000),
       false},
      // Markup that only looks like tags.
      {"divs in a comment", "<!--" + divs + "-->", false},
      {"divs in a comment that never ends", "<p>x<!--" + divs, false},
      {"divs in scripts, styles and the like",
       "<script>var s = '" + divs + "';</script><style>" + divs + "</style><textarea>" + divs + "</textarea><title>" + divs +
           "</title><xmp>" + divs + "</xmp><iframe>" + divs + "</iframe><noembed>" + divs + "</noembed><noframes>" + divs +
           "</noframes>",
       false},
      {"divs after plaintext", "<plaintext>" + divs, false},
      {"divs in attribute values", repeat("<p title=\"<div>><div>\" data-x='<div>'>", kMany), false},
      {"a script whose end tag is spelt in capitals", "<script>" + divs + "</SCRIPT\t>", false},
      {"doctype, processing instruction and bogus end tags", "<!DOCTYPE html><?xml x?>" + repeat("</ div>", kMany), false},
      {"end tags of nothing open", repeat("</div>", kMany) + repeat("<div></div>", kMany), false},
      // Hostile shapes where a plain count would be fooled: every one nests in the tree builder.
      {"end tags of elements never opened", repeat("<div></x>", kMany), true},
      {"an end tag that names an element but does not close it", repeat("<span><div></span>", kMany), true},
      {"a comment closed at once", "<!-->" + divs, true},
      {"a comment closed at once by three dashes", "<!--->" + divs, true},
      {"a comment closed with a bang", "<!-- x --!>" + divs, true},
      {"CDATA outside foreign content ends at its '>'", "<![CDATA[>" + divs + "]]>", true},
      {"a script that is not a script end", "<script></scriptx>" + divs, false},
      {"noscript content is markup", "<noscript>" + divs, true},
      {"raw-text elements inside a select are ignored", "<select><style></select>" + divs, true},
      {"a select closed inside a template it holds", "<select><template><select></select></template><style></select>" + divs,
       true},
      {"raw-text elements inside a frameset are ignored", "<frameset><iframe>" + repeat("<frameset>", kMany), true},
      {"svg title and style hold markup", "<svg><title>" + divs, true},
      {"svg style holds markup", "<svg><style></style>" + divs, true},
      {"cells nest in svg", "<svg>" + repeat("<td>", kMany), true},
      {"svg left through a foreign object", "<svg><foreignObject><div></svg></div></foreignObject><style>" + divs, true},
      {"an option in a select closed by an input", "<select><input>" + repeat("<optgroup><option>", kMany), true},
      {"unterminated attribute value", "<p title=\"" + divs, false},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(nests_deeper_than(s.page, kLimit), s.refused);
    // What the tree builder makes of a page let through stays within a small factor of the limit.
    if (!s.refused) {
      EXPECT_LE(tree_depth(Document::parse(s.page, SIZE_MAX)), 4 * kLimit + 8);
    }
    // And where the count refuses, the tree builder would indeed nest deep (no needless refusal
    // among these shapes).
    if (s.refused) {
      EXPECT_GT(tree_depth(Document::parse(s.page, SIZE_MAX)), kLimit);
    }
  }
}

TEST(HtmlNesting, RefusedDocumentIsAnEmptyPageThatSaysWhy) {
  const std::string page = repeat("<div>", kMaxNesting + 1) + "<span id=leaf>x</span>";
  Document refused = Document::parse(page);
  EXPECT_EQ(refused.refusal(), "elements nested more than 512 deep");
  EXPECT_FALSE(refused.select_first("#leaf"));
  EXPECT_EQ(refused.root().text(), "");
  EXPECT_EQ(refused.select("*").size(), 3u);  // html, head and body of an empty page

  Document at_limit = Document::parse(repeat("<div>", kMaxNesting - 1) + "<span id=leaf>x</span>");  // 512 open
  EXPECT_EQ(at_limit.refusal(), "");
  EXPECT_EQ(at_limit.select_first("#leaf").text(), "x");
  // A moved document keeps its reason.
  Document moved = std::move(refused);
  EXPECT_EQ(moved.refusal(), "elements nested more than 512 deep");
}

}  // namespace
