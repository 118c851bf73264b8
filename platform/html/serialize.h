#pragma once
// HTML serialisation of a parsed tree (the HTML fragment serialisation algorithm), and tag names.

#include <string>

struct GumboInternalNode;

namespace platform::html {

/// One node as HTML: an element with its tags and contents, a text escaped, a comment.
std::string serialize_node(const GumboInternalNode* node);
/// The children of a node as HTML.
std::string serialize_children(const GumboInternalNode* node);
/// The lower-case tag name of an element, also for tags the parser does not know.
std::string element_tag_name(const GumboInternalNode* node);

}  // namespace platform::html
