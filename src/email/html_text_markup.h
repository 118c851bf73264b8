#pragma once
// The markup of an HTML text reduced to what its plain-text rendering reads, with its nesting
// bounded, before the HTML5 tree builder sees it.

#include <string>
#include <string_view>

namespace email::parse {

/// Elements nested deeper than this are not opened (their text stays).
inline constexpr std::size_t kMaxTextNesting = 256;

/// The HTML with the tags of inline and unknown elements (span, b, font, a, o:p and the like)
/// removed and start tags beyond kMaxTextNesting open elements dropped; text, comments and the
/// contents of script, style, title and the like pass unchanged. One pass, linear in the input.
///
/// Why: the tree builder (gumbo) checks element scope by walking its stack of open elements, so a
/// document nested N deep costs N² (1 MB of "<div>" takes minutes), and it frees a tree
/// recursively (a few hundred thousand nested elements exhaust the stack). Inline elements
/// change no text, and without them the tree builder never runs its formatting-element
/// recovery, so the nesting counted here stays within a small factor of its own.
std::string text_markup(std::string_view html);

}  // namespace email::parse
