// The plain-text rendering of HTML message bodies: what ordinary mail HTML gives, and that
// hostile HTML costs time linear in its size.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "src/email/parse.h"
#include "tests/support/time_scale.h"

namespace {

using email::parse::html_to_text;

TEST(HtmlToText, OrdinaryMailHtml) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<p>one</p><p>two<br>three<br/>four</p>", "one\ntwo\nthree\nfour"},
      {"<div>a</div><div>b<br><br>c</div><ul><li>d<li>e</ul><h1>f</h1>g", "a\nb\n\nc\nd\ne\nf\ng"},
      // A head never closed, a quote in an unquoted attribute value.
      {"<html><head><meta charset=utf-8><body>Hello", "Hello"},
      {"<img src=x alt=don't><p>rest of the message</p>", "rest of the message"},
      // Cells apart, rows on their own lines, with or without end tags.
      {"<table><tr><td>a</td><td>b</td></tr><tr><th>c<td> d </table>after", "a\tb\nc\td\nafter"},
      // Every named and numeric entity; unknown ones and bare "&" stay as written.
      {"&rarr; x&shy;y &notin; &#x1F642;&#233; &amp;amp; &lt;b&gt; &unknown; &copy 1 & 2",
       "\u2192 x\u00ADy \u2209 \U0001F642\u00e9 &amp; <b> &unknown; \u00a9 1 & 2"},
      {"a&nbsp;&nbsp;b   c\n\td", "a  b c d"},
      {"<pre>a  b\n c</pre>d", "a  b\n c\nd"},
      {"<style>p{}</style><script>document.write('</p><div>')</script><title>t</title><!-- c -->x<template>y</template>",
       "x"},
      {"<!-->visible<!--->too<!-- never closed <p>gone", "visibletoo"},
      // Inline and unknown elements change no text.
      {"<p class=MsoNormal>Ca<b>f</b><span style='x'>\u00e9</span> <font color=red>aberto</font><o:p></o:p></p>",
       "Caf\u00e9 aberto"},
      {"<b>1<p>2</b>3</p>", "1\n23"},
      {"a < b > c", "a < b > c"},
      // Raw text where the standard wants it; frames' fallback unseen.
      {"<textarea>x <b>y</b></textarea> <iframe>frame <b>x</b></iframe><select><option>one<option>two</select>",
       "x <b>y</b>\none\ntwo"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

std::string repeat(const std::string& piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

TEST(HtmlToText, HostileMarkupTakesLinearTimeAndKeepsTheText) {
  struct Shape {
    std::string piece;
    std::size_t xs_per_piece;  // each "x" of the input is text that must come out
  };
  const std::vector<Shape> shapes = {
      {"&", 0},
      {"&a", 0},
      {"<div>x", 1},
      {"<b>x", 1},
      {"<span><div>x</span>", 1},
      {"<table><tr><td>x", 1},
      {"<p><b id=1>x</p>", 1},
      {"<form><div>x</form>", 1},
      {"<div>x</body>", 1},
      {"<li><ul>x</li>", 1},
      {"<td><table>x", 1},
  };
  const std::size_t bytes = 1 << 20;
  for (const Shape& shape : shapes) {
    const std::string html = repeat(shape.piece, bytes);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = html_to_text(html);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Generous for loaded builds, and scaled for instrumented ones; the quadratic forms took minutes.
    EXPECT_LT(seconds, 3.0 * test_support::kTimeScale) << shape.piece;
    const std::size_t pieces = html.size() / shape.piece.size();
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x')), pieces * shape.xs_per_piece)
        << shape.piece;
    std::printf("%-24s %.3f s\n", shape.piece.c_str(), seconds);
  }
}

}  // namespace
