// Renderings between plain text and HTML for message bodies that come in only one of the two.

#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/html/document.h"
#include "platform/html/tree.h"
#include "src/email/html_text_markup.h"
#include "src/email/parse.h"

namespace email::parse {
namespace {

/// Elements whose start and end break the line.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM: case GUMBO_TAG_H1: case GUMBO_TAG_H2:
    case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR: case GUMBO_TAG_LEGEND: case GUMBO_TAG_LI: case GUMBO_TAG_LISTING:
    case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_OPTION: case GUMBO_TAG_P:
    case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_TR: case GUMBO_TAG_UL: case GUMBO_TAG_XMP:
      return true;
    default:
      return false;
  }
}

/// Elements whose contents are not text a reader sees.
bool is_hidden(GumboTag tag) {
  return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TITLE ||
         tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_IFRAME || tag == GUMBO_TAG_NOEMBED;
}

/// Elements whose blanks and line breaks are kept as written.
bool keeps_blanks(GumboTag tag) {
  return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_PLAINTEXT ||
         tag == GUMBO_TAG_TEXTAREA || tag == GUMBO_TAG_XMP;
}

/// The text being written: blanks collapsed, lines broken where blocks end.
class TextWriter {
 public:
  void text(std::string_view s, bool keep_blanks) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (!keep_blanks && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) {
        blank_ = true;
        continue;
      }
      if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
        put(' ');  // a no-break space: a space that does not collapse
        ++i;
        continue;
      }
      put(c);
    }
  }
  /// The end of a block: a new line unless one has just begun.
  void end_line() {
    trim();
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }
  /// A "br": always a line break.
  void line_break() {
    trim();
    out_ += '\n';
  }
  /// Between two cells of a row.
  void separate_cells() {
    trim();
    if (!out_.empty() && out_.back() != '\n' && out_.back() != '\t') out_ += '\t';
  }
  std::string finish() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n' || out_.back() == '\t')) out_.pop_back();
    return std::move(out_);
  }

 private:
  void put(char c) {
    if (blank_ && !out_.empty() && out_.back() != '\n' && out_.back() != '\t') out_ += ' ';
    blank_ = false;
    out_ += c;
  }
  void trim() {
    blank_ = false;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }

  std::string out_;
  bool blank_ = false;  ///< a collapsed blank waits to be written before the next character
};

}  // namespace

std::string html_to_text(std::string_view html) {
  const auto document = platform::html::Document::parse(text_markup(html));
  const GumboNode* root = document.root().raw();
  if (!root) return {};
  TextWriter out;
  int keep_blanks = 0;
  std::vector<bool> rows;  // per open table row: whether a cell has begun in it

  struct Open {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Open> stack{{root, 0}};
  auto leave = [&](const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboTag tag = node->v.element.tag;
    if (is_block(tag)) out.end_line();
    if (keeps_blanks(tag)) --keep_blanks;
    if (tag == GUMBO_TAG_TR && !rows.empty()) rows.pop_back();
  };
  while (!stack.empty()) {
    Open& top = stack.back();
    const GumboVector* kids = platform::html::child_vector(top.node);
    if (!kids || top.next >= kids->length) {
      leave(top.node);
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids->data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out.text(child->v.text.text, keep_blanks > 0);
        continue;
      case GUMBO_NODE_ELEMENT:
        break;
      default:
        continue;  // comments, templates
    }
    const GumboTag tag = child->v.element.tag;
    if (is_hidden(tag)) continue;
    if (tag == GUMBO_TAG_BR) {
      out.line_break();
      continue;
    }
    if (is_block(tag)) out.end_line();
    if (keeps_blanks(tag)) ++keep_blanks;
    if (tag == GUMBO_TAG_TR) rows.push_back(false);
    if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) && !rows.empty()) {
      if (rows.back()) out.separate_cells();
      rows.back() = true;
    }
    stack.push_back({child, 0});
  }
  return out.finish();
}

}  // namespace email::parse
