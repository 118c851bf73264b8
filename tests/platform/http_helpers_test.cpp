// Form encoding, status texts, URL resolution and lossy UTF-8 decoding.
#include <gtest/gtest.h>

#include "platform/http/form.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "base/utf8.h"

namespace http = platform::http;

TEST(FormEncoding, EncodesLikeTheUrlStandard) {
  EXPECT_EQ(http::form_urlencode({{"a", "x y"}, {"b", ""}}), "a=x+y&b=");
  EXPECT_EQ(http::form_urlencode({{"ctl00$btn.x", "32"}}), "ctl00%24btn.x=32");
  EXPECT_EQ(http::form_encode_component("*-._~!'()&=+%"), "*-._%7E%21%27%28%29%26%3D%2B%25");
  EXPECT_EQ(http::form_encode_component("pa\"ss ção"), "pa%22ss+%C3%A7%C3%A3o");
  EXPECT_EQ(http::form_urlencode({}), "");
}

TEST(StatusText, UsesRegisteredPhrases) {
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_text(302), "302 Found");
}

TEST(UrlResolution, ResolvesAgainstTheBase) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://portal.example", "/habilus/myhabilus/Entrada.aspx", "https://portal.example/habilus/myhabilus/Entrada.aspx"},
      {"https://portal.example", "https://other.example/x?y=1", "https://other.example/x?y=1"},
      {"https://portal.example", "HTTPS://other.example/x", "https://other.example/x"},
      {"https://portal.example/habilus/myhabilus/a.aspx", "dp.aspx?ID=1", "https://portal.example/habilus/myhabilus/dp.aspx?ID=1"},
      {"https://portal.example", "/a b", "https://portal.example/a%20b"},
      {"https://portal.example", "/x?ReturnUrl=%2fhabilus%2f", "https://portal.example/x?ReturnUrl=%2fhabilus%2f"},
      // Written as the WHATWG URL standard writes them.
      {"https://portal.example", "https://Portal.EXAMPLE:443/a", "https://portal.example/a"},
      {"http://portal.example:80", "/a", "http://portal.example/a"},
      {"https://portal.example", "/habilus\\Erro.aspx?q='x' y`{", "https://portal.example/habilus/Erro.aspx?q=%27x%27%20y`{"},
      {"https://portal.example", "/a`{}?b#c d`", "https://portal.example/a%60%7B%7D?b#c%20d%60"},
      {"https://portal.example", "/a\xC3\xA7?\xC3\xA7", "https://portal.example/a%C3%A7?%C3%A7"},
  };
  for (const auto& c : cases) {
    auto r = http::resolve_url(c.base, c.ref);
    ASSERT_TRUE(r.ok()) << c.ref << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.ref;
  }
  EXPECT_FALSE(http::resolve_url("https://portal.example", "http://[::1").ok());
  EXPECT_FALSE(http::resolve_url("not a base", "/x").ok());
  EXPECT_TRUE(http::same_origin("https://a.example/x", "https://a.example:443/y"));
  EXPECT_FALSE(http::same_origin("https://a.example/x", "http://a.example/x"));
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                     // truncated sequence: one replacement
      {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},       // a Latin-1 page
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is invalid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8_lossy(c.in), c.want);
}
