/*
 * Writes gumbo nodes back as HTML text and finds the tag names that this and selector matching
 * rely on. Both public serialisers share one loop over an explicit stack: opening a node writes
 * what comes before its children and pushes a frame if children may follow, and the loop then
 * feeds it one child at a time and closes it when they run out.
 */
#include "platform/html/serialize.h"

#include <gumbo.h>

#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "platform/html/tree.h"
#include "base/utf8.h"

namespace platform::html {

namespace {

bool is_void(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area",  "base",   "basefont", "bgsound", "br",    "col",
                                               "embed", "frame",  "hr",       "img",     "input", "keygen",
                                               "link",  "meta",   "param",    "source",  "track", "wbr"};
  for (auto v : kVoid)
    if (tag == v) return true;
  return false;
}

// Text in these elements is written unescaped, since a parser does not decode references there: "a
// && b" in a script would come back as "a &amp;&amp; b".
bool is_raw_text_parent(std::string_view tag) {
  return tag == "style" || tag == "script" || tag == "xmp" || tag == "iframe" || tag == "noembed" ||
         tag == "noframes" || tag == "plaintext";
}

// Quotes are escaped just in attributes and angle brackets just in text: a<"b becomes a<&quot;b in
// an attribute and a&lt;"b in text.
void escape(std::string_view s, bool attribute, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      out += "&nbsp;";
      // The no-break space is two bytes in UTF-8, C2 A0, and its second byte is passed over here.
      ++i;
    } else if (attribute && c == '"') {
      out += "&quot;";
    } else if (!attribute && c == '<') {
      out += "&lt;";
    } else if (!attribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

void serialize(const GumboNode* root, std::string& out, bool include_root, const LeaveOut& leave_out) {
  // Iterative, so that deeply nested pages cannot exhaust the stack. A frame is a node whose
  // children are being written; its end tag is written when they are done.
  struct Frame {
    const GumboNode* node;
    unsigned next;
    // Kept from the start tag so that the end tag repeats it without working out the name again.
    std::string tag;
  };
  std::vector<Frame> stack;

  auto open = [&](const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        const GumboNode* p = n->parent;
        if (p && is_element_node(p) && is_raw_text_parent(element_tag_name(p)))
          out += n->v.text.text;
        else
          escape(n->v.text.text, false, out);
        return;
      }
      case GUMBO_NODE_COMMENT:
        out += "<!--";
        out += n->v.text.text;
        out += "-->";
        return;
      case GUMBO_NODE_DOCUMENT:
        if (n->v.document.has_doctype) {
          out += "<!DOCTYPE ";
          out += n->v.document.name;
          out += ">";
        }
        stack.push_back(Frame{n, 0, {}});
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        std::string tag = element_tag_name(n);
        out += '<';
        out += tag;
        const GumboVector& attrs = n->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
          auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
          out += ' ';
          out += a->name;
          out += "=\"";
          escape(a->value, true, out);
          out += '"';
        }
        out += '>';
        // Returning before the push leaves out both the end tag and any children.
        if (is_void(tag)) return;
        stack.push_back(Frame{n, 0, std::move(tag)});
        return;
      }
    }
  };

  if (include_root) {
    open(root);
  } else if (child_vector(root)) {
    // The root's frame has no tag, and the end-tag test below leaves this frame out.
    stack.push_back(Frame{root, 0, {}});
  }
  const std::size_t bottom = 0;
  while (stack.size() > bottom) {
    // Valid only until open() pushes a frame, which may move the stack's storage; the child index
    // is therefore advanced before that call.
    Frame& f = stack.back();
    const GumboVector* kids = child_vector(f.node);
    if (!kids || f.next >= kids->length) {
      const bool write_end = is_element_node(f.node) && (include_root || f.node != root);
      if (write_end) {
        out += "</";
        out += f.tag;
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    auto* child = static_cast<const GumboNode*>(kids->data[f.next++]);
    // The root does not pass through here, so `leave_out` is not asked about it.
    if (leave_out && is_element_node(child) && leave_out(Node(child))) continue;
    open(child);
  }
}

}  // namespace

std::string element_tag_name(const GumboNode* n) {
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  // A copy, because gumbo narrows the piece in place from the whole tag to its name: "<Foo bar>"
  // becomes "Foo".
  GumboStringPiece piece = n->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  // The source text of an unknown tag is raw bytes: decoded as the tokenizer decodes the page.
  return base::ascii_lowercase(base::utf8_lossy({piece.data ? piece.data : "", piece.data ? piece.length : 0}));
}

std::string serialize_node(const GumboNode* node, const LeaveOut& leave_out) {
  std::string out;
  serialize(node, out, true, leave_out);
  return out;
}

// A node that cannot hold children, such as a text, gives an empty string.
std::string serialize_children(const GumboNode* node) {
  std::string out;
  serialize(node, out, false, {});
  return out;
}

}  // namespace platform::html
