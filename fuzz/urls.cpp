// URL parsing and the grants' URL patterns. Input: one text per line; the first is also the base
// of the others and a pattern. A normal form reads back as itself, its path starts with "/", and
// it is its own origin, in both readings; a text the decision reading takes is read alike by
// requests; a pattern matches as its compiled form says either way it is given the URL.

#include "framework/url_pattern.h"
#include "fuzz/fuzz_support.h"
#include "platform/url/url.h"

namespace url = platform::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = fuzz::lines(fuzz::text(data, size));
  const auto pattern = framework::UrlPattern::compile(texts.front());
  for (auto text : texts) {
    // Only http(s) addresses are sent (libcurl writes some file: URLs in a form it cannot read back).
    auto request = url::parse(text, url::Reading::request);
    if (request && (request->scheme == "http" || request->scheme == "https")) {
      auto again = url::parse(request->text, url::Reading::request);
      fuzz::check(again.ok() && again->text == request->text && again->host == request->host,
                  "normalising a normal form changes nothing");
      fuzz::check(!request->path.empty() && request->path.front() == '/', "a path starts with /");
      fuzz::check(again.ok() && again->same_origin(*request), "a URL has its own origin");
    }
    (void)url::resolve(texts.front(), text);
    if (auto decision = url::parse(text, url::Reading::decision)) {
      fuzz::check(decision->same_origin(*decision), "a URL has its own origin");
      if (request && (decision->scheme == "http" || decision->scheme == "https"))
        fuzz::check(request->same_origin(*decision), "requests and decisions read an address's origin alike");
      if (pattern) fuzz::check(pattern->matches(text) == pattern->matches(*decision), "a pattern matches text and parsed URL alike");
    }
  }
  return 0;
}
