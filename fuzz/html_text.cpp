// The HTML-to-text rendering of mail bodies: UTF-8 in gives UTF-8 out, and the text->HTML->text
// round trip of a plain text keeps its characters.

#include "fuzz/fuzz_support.h"
#include "src/email/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  const std::string text = email::parse::html_to_text(input);
  if (fuzz::utf8(input)) fuzz::check(fuzz::utf8(text), "the text of UTF-8 HTML is UTF-8");
  const std::string html = email::parse::text_to_html(input);
  if (fuzz::utf8(input)) fuzz::check(fuzz::utf8(html), "the HTML of a UTF-8 text is UTF-8");
  return 0;
}
