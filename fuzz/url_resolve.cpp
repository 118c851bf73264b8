// Resolving references against a base. Input: one text per line; the first is the base (a fixed
// one when it is no URL), the others references. What resolving gives reads back as itself, to the
// last component; its host is well-formed UTF-8; and, of a special scheme (requests also take
// schemes such as "1http" that references cannot spell), given as a reference it resolves to itself.

#include "fuzz/fuzz_support.h"
#include "platform/url/url.h"

namespace url = platform::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = fuzz::lines(fuzz::text(data, size));
  std::string_view base = texts.front();
  if (!url::parse(base, url::Reading::request)) base = "https://portal.example/a/b/c.aspx?q=1#top";
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const auto resolved = url::resolve(base, texts[i]);
    if (!resolved) continue;
    const auto again = url::parse(resolved->text, url::Reading::request);
    fuzz::check(again.ok() && *again == *resolved, "a resolved URL reads back as itself");
    fuzz::check(fuzz::utf8(resolved->host), "a resolved URL's host is UTF-8");
    if (!url::special_scheme(resolved->scheme)) continue;
    const auto itself = url::resolve(base, resolved->text);
    fuzz::check(itself.ok() && *itself == *resolved, "a resolved URL resolves to itself");
  }
  return 0;
}
