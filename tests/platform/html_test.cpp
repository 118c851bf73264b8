// The HTML layer: parsing, selector queries, navigation, text and serialisation.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "base/compiler_bugs.h"
#include "platform/html/document.h"
#include "platform/html/id_index.h"
#include "platform/html/selector.h"

using platform::html::Document;
using platform::html::IdIndex;
using platform::html::Node;
using platform::html::Selector;

namespace {

/// The ids of the matched elements, joined by blanks (or "-" for an element without id).
std::string ids(const std::vector<Node>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ' ';
    out += std::string(n.attr("id").value_or("-"));
  }
  return out;
}

const char* kPage = R"(<!DOCTYPE html><html><body>
<div id="d1" class="box error big">
  <span id="s1" class="x">one</span>
  <p id="p1"><span id="s2" data-k='a"b'>two</span></p>
</div>
<form id="f"><input id="i1" name="__VIEWSTATE" value="vs"><input id="i2" name="txtCaptcha" type="Hidden">
<input id="i3" name="ctl00$btn" value=""><img id="m1" src="/img/Captcha.jpg"></form>
<ul id="interv"><li id="l1"><a id="a1" href="mailto:x@y.pt">x</a></li><li id="l2"><a id="a2" href="http://z">z</a></li></ul>
<table id="dgHist"><tr id="r1"><td id="c1">a</td><!-- c --> <td id="c2">b</td></tr></table>
<select id="lst" name="lstAnexos"><option id="o1" value="1" selected>A</option><option id="o2" value="2">B</option></select>
</body></html>)";

TEST(HtmlSelector, MatchesEverySupportedFormInDocumentOrder) {
  Document doc = Document::parse(kPage);
  struct Case {
    const char* selector;
    const char* want;
  } cases[] = {
      {"span", "s1 s2"},
      {"SPAN", "s1 s2"},
      {"#s2", "s2"},
      {".x", "s1"},
      {"div.box.big", "d1"},
      {"div.bo", ""},
      {"[data-k]", "s2"},
      {"span[data-k='a\"b']", "s2"},
      {"input[name=\"__VIEWSTATE\"]", "i1"},
      {"input[name='ctl00$btn']", "i3"},
      {"input[name*=\"Captcha\"]", "i2"},
      {"input[name*=\"captcha\"]", ""},
      {"img[src*=Captcha]", "m1"},
      {"a[href^='mailto:']", "a1"},
      {"img[src$='.jpg']", "m1"},
      {"[id^='']", ""},
      {"div[class*=\"error\"]", "d1"},
      {"[class~=error]", "d1"},
      {"div span", "s1 s2"},
      {"div p span", "s2"},
      {"p div span", ""},
      {"#dgHist tr", "r1"},
      {"ul#interv li a", "a1 a2"},
      {"select#lst option[selected], select[name='lstAnexos'] option[selected]", "o1"},
      {"*[id=f]", "f"},
      {"  span  ,  #d1  ", "d1 s1 s2"},
      {"#\\69 1", "i1"},
  };
  for (const auto& c : cases) {
    auto s = Selector::parse(c.selector);
    ASSERT_TRUE(s) << c.selector;
    EXPECT_EQ(ids(doc.select(*s)), c.want) << c.selector;
  }
}

TEST(HtmlSelector, ListsGiveEachElementOnceInDocumentOrder) {
  Document doc = Document::parse(kPage);
  // The second selector matches earlier elements than the first, and both match s2.
  EXPECT_EQ(ids(doc.select("#s2, span, #d1, .x")), "d1 s1 s2");
  EXPECT_EQ(ids(doc.select("#btnPSeguinte, input[name='btnPSeguinte']")), "");
  EXPECT_EQ(ids(doc.select("li, a, li a")), "l1 a1 l2 a2");
}

TEST(HtmlSelector, UnparsableSelectorsMatchNothing) {
  const char* bad[] = {"",           "input[name=\"a\"b\"]", "input[name=\"open]", "div >",  "a:hover",
                       "div > span", "[=x]",                 "[a=]",              "span,",  ",span",
                       "#",          ".",                    "[a!=b]",            "a[b c]", "span[id$=]"};
  Document doc = Document::parse(kPage);
  for (const char* s : bad) {
    EXPECT_FALSE(Selector::parse(s)) << s;
    EXPECT_TRUE(doc.select(s).empty()) << s;
    EXPECT_FALSE(doc.select_first(s)) << s;
  }
}

TEST(HtmlSelector, ScopedQueriesSeeOnlyDescendantsButMatchThroughAncestors) {
  Document doc = Document::parse(kPage);
  Node p = doc.select_first("#p1");
  ASSERT_TRUE(p);
  EXPECT_EQ(ids(p.select("span")), "s2");
  EXPECT_EQ(ids(p.select("div span")), "s2");  // the div lies above the scope
  EXPECT_EQ(ids(p.select("p")), "");           // the scope itself is not a candidate
}

TEST(HtmlSelector, DescendantChainsMatchAnyEmbeddingInTheAncestors) {
  // The compounds may skip ancestors and an ancestor may fit several of them: the match must not
  // depend on which fitting ancestor is taken first.
  Document doc = Document::parse(
      "<div id=o class=a><div id=m class='b a'><div id=i class=a><span id=t class=c>x</span></div></div></div>"
      "<div id=z class=b><span id=u class=c>y</span></div>");
  struct Case {
    const char* selector;
    const char* want;
  } cases[] = {
      {".a .c", "t"},        {".b .a .c", "t"},       {".a .b .a .c", "t"},  {".a .a .a .c", "t"},
      {".a .a .a .a .c", ""}, {".b .c", "t u"},       {".b .b .c", ""},      {".c .a", ""},
      {"#o .b span", "t"},    {"#z .c, #i .c", "t u"}, {".a.b .a", "i"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(doc.select(c.selector)), c.want) << c.selector;
  // Scoped: the ancestors above the scope still count, the scope's siblings do not.
  Node middle = doc.select_first("#m");
  EXPECT_EQ(ids(middle.select(".a .b span")), "t");
  EXPECT_EQ(ids(middle.select("#z span")), "");
}

TEST(HtmlSelector, DeepTreesLimitsAndLeftOutSubtrees) {
  // Rows nested in cells, thousands deep (beyond the nesting bound, lifted here): every row inside
  // the grid matches through its ancestors.
  std::string page = "<table id=g>";
  for (int i = 0; i < 4000; ++i) page += "<tr id=r" + std::to_string(i) + "><td>" + std::to_string(i) + "<table>";
  Document doc = Document::parse(page, SIZE_MAX);
  auto rows = Selector::parse("#g tr");
  ASSERT_TRUE(rows);
  EXPECT_EQ(doc.select(*rows).size(), 4000u);
  EXPECT_EQ(ids(rows->select(doc.root(), 3)), "r0 r1 r2");
  EXPECT_EQ(rows->select(doc.root(), 0).size(), 0u);

  Document small = Document::parse("<div id=a><p id=b><span id=c>1</span></p><span id=d>2</span><i>3</i></div>");
  auto span = Selector::parse("span");
  const platform::html::LeaveOut skip_p = [](const Node& n) { return n.tag() == "p"; };
  Node a = small.select_first("#a");
  EXPECT_EQ(span->select_first(a, skip_p).attr("id").value_or(""), "d");
  EXPECT_EQ(span->select_first(a).attr("id").value_or(""), "c");
  EXPECT_EQ(a.text(skip_p), "23");
  EXPECT_EQ(a.text(), "123");
  EXPECT_EQ(a.outer_html(skip_p), "<div id=\"a\"><span id=\"d\">2</span><i>3</i></div>");
  // The node itself is never left out.
  EXPECT_EQ(small.select_first("#b").text(skip_p), "1");
}

TEST(HtmlIdIndex, FirstElementOfEachIdTakenLiterally) {
  Document doc = Document::parse(
      "<p id=x>1</p><div><b id=x>2</b><i id='a\"b'>3</i><i id=''>4</i><i id='A'>5</i></div>");
  IdIndex index(doc.root());
  EXPECT_EQ(index.find("x").text(), "1");
  EXPECT_EQ(index.find("a\"b").text(), "3");
  EXPECT_EQ(index.find("").text(), "4");
  EXPECT_EQ(index.find("A").text(), "5");
  EXPECT_FALSE(index.find("a"));
  EXPECT_FALSE(index.find("missing"));
  // Many ids: every one is found, each the first of its kind.
  std::string page;
  for (int i = 0; i < 3000; ++i) page += "<span id=s" + std::to_string(i % 1000) + ">" + std::to_string(i) + "</span>";
  Document many = Document::parse(page);
  IdIndex big(many.root());
  // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(big.find("s" + std::to_string(i)).text(), std::to_string(i));
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  EXPECT_FALSE(IdIndex(Node()).find("s1"));
}

TEST(HtmlNodes, TextNavigationAndSerialisation) {
  Document doc = Document::parse(kPage);
  Node c1 = doc.select_first("#c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1.parent().attr("id").value_or(""), "r1");
  auto sibs = c1.following_siblings();
  ASSERT_EQ(sibs.size(), 3u);  // comment, white space, cell
  EXPECT_EQ(sibs[0].kind(), Node::Kind::comment);
  EXPECT_EQ(sibs[1].kind(), Node::Kind::text);
  EXPECT_EQ(sibs[2].attr("id").value_or(""), "c2");
  EXPECT_EQ(c1.next_element_sibling().attr("id").value_or(""), "c2");
  EXPECT_FALSE(sibs[2].next_element_sibling());
  EXPECT_EQ(doc.select_first("#d1").text().find("one"), 3u);
  EXPECT_EQ(doc.select_first("#interv").child_elements().size(), 2u);

  EXPECT_EQ(doc.select_first("#r1").outer_html(), "<tr id=\"r1\"><td id=\"c1\">a</td><!-- c --> <td id=\"c2\">b</td></tr>");
  Document esc = Document::parse("<p id=\"q\" title='a\"&amp;b'>x &lt; y &amp;&nbsp;z<br><script>if (a<b) {}</script></p>");
  EXPECT_EQ(esc.select_first("#q").outer_html(),
            "<p id=\"q\" title=\"a&quot;&amp;b\">x &lt; y &amp;&nbsp;z<br><script>if (a<b) {}</script></p>");
  EXPECT_EQ(esc.select_first("#q").inner_html().substr(0, 6), "x &lt;");
  Document custom = Document::parse("<my-Widget data-x=1>t</my-Widget>");
  Node w = custom.select_first("my-widget");
  ASSERT_TRUE(w);
  EXPECT_EQ(w.tag(), "my-widget");
  EXPECT_EQ(w.outer_html(), "<my-widget data-x=\"1\">t</my-widget>");
  // An unknown tag's name stands raw in the page; bytes that are not UTF-8 are read as U+FFFD.
  Document latin1 = Document::parse("<p><x-caf\xe9 id=l>t</x-caf\xe9>");
  EXPECT_EQ(latin1.select_first("#l").tag(), "x-caf\uFFFD");
  EXPECT_EQ(latin1.select_first("p").inner_html(), "<x-caf\uFFFD id=\"l\">t</x-caf\uFFFD>");
  // A numeric reference past every code point is U+FFFD, however many digits it has (the parser's
  // own sum of them wraps around), and leading zeros still count for nothing.
  Document refs = Document::parse("<p id=r title='&#x100000041;'>a&#x2ccefffffffffd;b&#99999999999999c&#x0000000041;");
  EXPECT_EQ(refs.select_first("#r").text(), "a\uFFFDb\uFFFDcA");
  EXPECT_EQ(refs.select_first("#r").attr("title").value_or(""), "\uFFFD");
}

TEST(HtmlNodes, MalformedTruncatedAndDeepPagesParse) {
  Document trunc = Document::parse("<html><body><div id=a><span id=b>text<input name='x' value='1");
  EXPECT_EQ(ids(trunc.select("div span")), "b");
  Document unclosed = Document::parse("<table><tr><td id=x>1<td id=y>2</table><p id=z>after");
  EXPECT_EQ(ids(unclosed.select("td")), "x y");
  EXPECT_EQ(unclosed.select_first("#z").text(), "after");
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "<div>";
  deep += "<span id=leaf>x</span>";
  Document d = Document::parse(deep, SIZE_MAX);  // walks and serialisation of a tree deeper than the bound
  EXPECT_EQ(ids(d.select("div span")), "leaf");
  EXPECT_FALSE(d.root().outer_html().empty());
  Document empty = Document::parse("");
  EXPECT_TRUE(empty.select("*").size() >= 3u);  // html, head, body are always built
}

TEST(HtmlNodes, DeepUnclosedPagesTakeLittleMemory) {
  // Thousands of tags that are never closed: every one is a parse error at the end of the page.
  auto peak_kb = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const long before = peak_kb();
  std::string page;
  for (int i = 0; i < 12000; ++i) page += "<div>";
  page += "<span id=leaf>x</span>";
  Document d = Document::parse(page, SIZE_MAX);
  EXPECT_EQ(ids(d.select("span")), "leaf");
  EXPECT_LT(peak_kb() - before, 200L * 1024) << "peak memory grew by " << (peak_kb() - before) << " KB";
}

}  // namespace
