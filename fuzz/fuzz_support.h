#pragma once
// Shared pieces of the fuzz harnesses: a property check that stops the run with a message, and
// the ways a harness splits its input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace fuzz {

/// Stops the run (libFuzzer keeps the input) when a property does not hold.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

/// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The input's lines (LF-separated, a trailing CR kept): harnesses that take several short texts
/// read one per line.
inline std::vector<std::string_view> lines(std::string_view input) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    out.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

/// The first line and the rest, for harnesses that take a short parameter and a document.
inline std::pair<std::string_view, std::string_view> head_and_rest(std::string_view input) {
  std::size_t end = input.find('\n');
  if (end == std::string_view::npos) return {input, {}};
  return {input.substr(0, end), input.substr(end + 1)};
}

inline bool utf8(std::string_view s) { return base::is_utf8(s); }

}  // namespace fuzz
