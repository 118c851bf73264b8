// Form encoding, status texts and lossy UTF-8 decoding.
#include <gtest/gtest.h>

#include "platform/http/form.h"
#include "platform/http/status.h"
#include "base/utf8.h"

namespace http = platform::http;

TEST(FormEncoding, EncodesLikeTheUrlStandard) {
  EXPECT_EQ(http::form_urlencode({{"a", "x y"}, {"b", ""}}), "a=x+y&b=");
  EXPECT_EQ(http::form_urlencode({{"ctl00$btn.x", "32"}}), "ctl00%24btn.x=32");
  // Only *, -, . and _ pass unchanged; the tilde is escaped here, unlike in many URL encoders.
  EXPECT_EQ(http::form_encode_component("*-._~!'()&=+%"), "*-._%7E%21%27%28%29%26%3D%2B%25");
  // A blank becomes +, while ç is escaped as its two UTF-8 bytes, C3 and A7.
  EXPECT_EQ(http::form_encode_component("pa\"ss ção"), "pa%22ss+%C3%A7%C3%A3o");
  EXPECT_EQ(http::form_urlencode({}), "");
}

TEST(StatusText, UsesRegisteredPhrases) {
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(203), "203 Non Authoritative Information");
  // An unregistered code still gives a text that begins with the number.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_text(302), "302 Found");
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xFF"
    // directly before b would be read as \xFFb.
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
