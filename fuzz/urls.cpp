// URL parsing and the grants' URL patterns. Input: one text per line; the first is also the base
// of the others and a pattern. A normal form is stable under normalising again, splits, and is
// its own origin; a pattern matches as its compiled form says either way it is given the URL.

#include "framework/url.h"
#include "framework/url_pattern.h"
#include "fuzz/fuzz_support.h"
#include "platform/http/url.h"

namespace http = platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = fuzz::lines(fuzz::text(data, size));
  const auto pattern = framework::UrlPattern::compile(texts.front());
  for (auto text : texts) {
    // Only http(s) addresses are sent (libcurl writes some file: URLs in a form it cannot read back).
    auto normal = http::normalize_url(text);
    auto parts = normal ? http::split_url(*normal) : std::nullopt;
    if (parts && (parts->scheme == "http" || parts->scheme == "https")) {
      auto again = http::normalize_url(*normal);
      fuzz::check(again.ok() && *again == *normal, "normalising a normal form changes nothing");
      fuzz::check(!parts->path.empty() && parts->path.front() == '/', "a path starts with /");
      fuzz::check(http::same_origin(*normal, *normal), "a URL has its own origin");
    }
    (void)http::resolve_url(texts.front(), text);
    if (auto url = framework::parse_url(text)) {
      fuzz::check(url->same_origin(*url), "a URL has its own origin");
      if (pattern) fuzz::check(pattern->matches(text) == pattern->matches(*url), "a pattern matches text and parsed URL alike");
    }
  }
  return 0;
}
