#pragma once
// Where a fault stands in a text, for error messages that must not quote the text itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

/// " at line {l} column {c}" for byte offset `at` (lines from 1, the column counted from 0 as the
/// bytes before it on its line); an offset past the end counts as the end.
inline std::string at_line_column(std::string_view text, std::size_t at) {
  if (at > text.size()) at = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

}  // namespace base
