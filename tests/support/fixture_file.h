#pragma once
// Reading the files of tests/fixtures (pages, messages) in the source tree.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace test_support {

/// The bytes of tests/fixtures/`relative`; nullopt when the file cannot be opened.
inline std::optional<std::string> read_fixture(const std::string& relative) {
  std::ifstream in(std::string(QUENDRA_SOURCE_DIR) + "/tests/fixtures/" + relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace test_support
