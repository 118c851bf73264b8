#pragma once
// The nesting limit of JSON from pages and stored files, checked on the text before anything
// parses it into a value that later code would copy or write out recursively.

#include <cstddef>
#include <string>
#include <string_view>

namespace framework {

/// The deepest nesting of arrays and objects accepted from a page or a stored file.
inline constexpr std::size_t kMaxJsonDepth = 256;

/// Whether the JSON text opens more than `limit` arrays and objects inside each other. Reads the
/// text once, skipping string contents; it does not check that the text is JSON.
bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxJsonDepth);

/// "nest deeper than 256 levels", for the error texts of the callers.
std::string too_deep_text();

}  // namespace framework
