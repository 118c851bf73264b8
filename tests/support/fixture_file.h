#pragma once
// Reading files whole: any file, and the files of tests/fixtures (pages, messages) in the source tree.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace test_support {

/// The bytes of the file; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The bytes of tests/fixtures/`relative`; nullopt when the file cannot be opened.
inline std::optional<std::string> read_fixture(const std::string& relative) {
  std::ifstream in(std::string(QUENDRA_SOURCE_DIR) + "/tests/fixtures/" + relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace test_support
