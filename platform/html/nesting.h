#pragma once
// A bound on how deeply a page can nest its elements, found by one pass over its bytes before the
// tree builder runs.
//
// Why: gumbo checks element scope by walking its stack of open elements, so a page that keeps N
// elements open costs N² (1 MB of "<div>" takes minutes, nested lists seconds per megabyte). Real
// pages nest a few dozen deep; a page that would nest deeper than the limit is refused whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::html {

/// The deepest nesting a page may have. The portal's pages and real mail nest a few dozen deep
/// at most (the pages of the test fixtures: 4), and the count below may run up to some twice the
/// tree builder's own on sloppy pages; at 512 the slowest 1 MB page let through takes the tree
/// builder about 0.4 s, where pages nested without bound take minutes.
inline constexpr std::size_t kMaxNesting = 512;

/// True when the markup can keep more than `limit` elements open at once.
///
/// The count: comments, doctypes, bogus comments (`<!...>`, `<?...>`, `</ ...>`) and the text of
/// script, style, textarea, title, xmp, iframe, noembed, noframes and plaintext are skipped as the
/// tokenizer skips them. Void elements and elements that the tree builder closes by itself (p,
/// li, dt, dd, table rows, cells and sections, caption, colgroup, html, head, body, a; option and
/// optgroup inside a select) are not counted, but for an li opened straight in a dd or dt or the
/// other way round (they nest). Every other start tag counts one up; an end tag counts the
/// innermost open element of its name closed. Where the tree builder surely closes more, so does
/// the count: the end of a cell, row or table section, or the start of the next cell or row,
/// closes what opened in the cell; a table's end closes what opened in it; a table's start tag
/// straight in a table (no cell, caption or template opened in it) closes that table.
///
/// The count never falls short of what the tree builder keeps open beyond a small factor: inside
/// a select the raw-text elements other than script and textarea are tokenized (the tree builder
/// ignores them there), after a frameset only noframes is raw text, and from the first svg or
/// math element on (foreign content, where any name nests) every start tag but those that always
/// return to HTML counts, no text is skipped and nothing is closed through. One pass, linear in
/// the input.
bool nests_deeper_than(std::string_view html, std::size_t limit = kMaxNesting);

/// The reason a page nested beyond `limit` is refused: "elements nested more than 512 deep".
std::string nesting_refusal(std::size_t limit = kMaxNesting);

}  // namespace platform::html
