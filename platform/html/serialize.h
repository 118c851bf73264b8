#pragma once
// HTML serialisation of a parsed tree (the HTML fragment serialisation algorithm), and tag names.

#include <string>

#include "platform/html/document.h"

struct GumboInternalNode;

namespace platform::html {

/// One node as HTML: an element with its tags and contents, a text escaped, a comment; the
/// descendant elements that `leave_out` answers true for are left out.
std::string serialize_node(const GumboInternalNode* node, const LeaveOut& leave_out = {});
/// The children of a node as HTML.
std::string serialize_children(const GumboInternalNode* node);
/// The lower-case tag name of an element, also for tags the parser does not know.
std::string element_tag_name(const GumboInternalNode* node);

}  // namespace platform::html
