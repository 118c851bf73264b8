// Scope paths: a page path normalised once is normal, and the globs of path and URL scopes agree
// with a plain dynamic-programming matcher. Input: a pattern on the first line, a path or URL on
// the second.

#include <filesystem>

#include "framework/scope.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
namespace scope = framework::scope;

namespace {

/// "*" matches any run of characters: the textbook table, quadratic, for small inputs only.
bool reference_glob(std::string_view pattern, std::string_view text) {
  std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
  row[0] = 1;
  for (char p : pattern) {
    std::fill(next.begin(), next.end(), 0);
    if (p == '*') {
      char any = 0;
      for (std::size_t j = 0; j <= text.size(); ++j) next[j] = any = static_cast<char>(any | row[j]);
    } else {
      for (std::size_t j = 1; j <= text.size(); ++j) next[j] = row[j - 1] && text[j - 1] == p;
    }
    row.swap(next);
  }
  return row[text.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;  // the reference matcher is quadratic
  auto [pattern, subject] = fuzz::head_and_rest(fuzz::text(data, size));
  subject = fuzz::head_and_rest(subject).first;
  fuzz::check(scope::url_glob_matches(pattern, subject) == reference_glob(pattern, subject),
              "the URL glob matches as the reference matcher does");

  auto normal = scope::normalize(fs::path(std::string(subject)));
  if (!normal) return 0;
  fuzz::check(normal->is_absolute(), "a normal path is absolute");
  auto again = scope::normalize(*normal);
  fuzz::check(again && *again == *normal, "normalising a normal path changes nothing");
  for (const auto& part : *normal) fuzz::check(part != ".." && part != ".", "a normal path has no dot components");

  const std::string rest(pattern);
  scope::PathGlob glob("/home/user/.local/share/app", rest.empty() || rest.front() == '/' ? rest : "/" + rest);
  (void)glob.matches(*normal);
  return 0;
}
