#include "framework/url_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using framework::UrlPattern;

struct MatchCase {
  const char* pattern;
  const char* url;
  bool expected;
};

class UrlPatternMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UrlPatternMatch, MatchesAsTheStandardSays) {
  const MatchCase& c = GetParam();
  auto pattern = UrlPattern::compile(c.pattern);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(pattern->matches(c.url), c.expected) << c.pattern << " vs " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlPatternMatch,
    ::testing::Values(
        // A scheme and host alone: any path, query and fragment, on that port only.
        MatchCase{"http://localhost:3001", "http://localhost:3001/", true},
        MatchCase{"http://localhost:3001", "http://localhost:3001", true},
        MatchCase{"http://localhost:3001", "http://localhost:3001/anything?x#y", true},
        MatchCase{"http://localhost:3001", "http://localhost:3001/a/b/c?q=1&r=2", true},
        MatchCase{"http://localhost:3001", "http://localhost:3002/", false},
        MatchCase{"http://localhost:3001", "http://localhost/", false},
        MatchCase{"http://localhost:3001", "https://localhost:3001/", false},
        MatchCase{"http://localhost:3001", "http://127.0.0.1:3001/", false},
        MatchCase{"http://localhost:3001", "http://localhost:30011/", false},
        MatchCase{"http://localhost:3001/*", "http://localhost:3001/anything?x#y", true},
        MatchCase{"http://localhost:3001/*", "http://localhost:3001", true},
        MatchCase{"http://localhost:3001/*", "http://localhost:3002/x", false},
        // "/" as the pathname is the same as none.
        MatchCase{"http://localhost:3001/", "http://localhost:3001/deep/page", true},
        // A missing port is the scheme's default port only; an explicit default port is the same.
        MatchCase{"https://app.example.pt", "https://app.example.pt/", true},
        MatchCase{"https://app.example.pt", "https://app.example.pt:443/cases?id=3", true},
        MatchCase{"https://app.example.pt", "https://app.example.pt:8443/", false},
        MatchCase{"https://app.example.pt:443/*", "https://app.example.pt/x", true},
        MatchCase{"https://app.example.pt/*", "https://app.example.pt/cases/12?tab=acts#top", true},
        MatchCase{"https://app.example.pt/*", "http://app.example.pt/cases/12", false},
        MatchCase{"https://app.example.pt/*", "https://evil.example/app.example.pt/", false},
        MatchCase{"https://app.example.pt/*", "https://app.example.pt.evil.example/", false},
        MatchCase{"https://app.example.pt/*", "https://app.example.pt@evil.example/", false},
        MatchCase{"https://app.example.pt/*", "https://user:pw@app.example.pt/", true},
        // A browser reads "\\" as "/" in these schemes: the page is on evil.example, whatever follows.
        MatchCase{"https://app.example.pt/*", "https://evil.example\\@app.example.pt/", false},
        MatchCase{"https://app.example.pt", "https://evil.example\\@app.example.pt:443/x", false},
        MatchCase{"https://app.example.pt/*", "https://app.example.pt/cases?q=a\\b", true},
        // Scheme and host compare without regard to case.
        MatchCase{"HTTPS://App.Example.PT/*", "https://app.example.pt/x", true},
        MatchCase{"https://app.example.pt/*", "https://APP.example.pt/x", true},
        // Literal paths, queries and fragments; "*" crosses "/".
        MatchCase{"https://h.test/cases/*", "https://h.test/cases/1/acts", true},
        MatchCase{"https://h.test/cases/*", "https://h.test/casesx", false},
        MatchCase{"https://h.test/cases/*", "https://h.test/other/cases/1", false},
        MatchCase{"https://h.test/a/*/c", "https://h.test/a/b/x/c", true},
        MatchCase{"https://h.test/a/*/c", "https://h.test/a/b/d", false},
        MatchCase{"https://h.test/a", "https://h.test/a", true},
        MatchCase{"https://h.test/a", "https://h.test/a/", false},
        MatchCase{"https://h.test/a", "https://h.test/A", false},
        MatchCase{"https://h.test/a?x=1", "https://h.test/a?x=1#f", true},
        MatchCase{"https://h.test/a?x=1", "https://h.test/a?x=2", false},
        MatchCase{"https://h.test/a#frag", "https://h.test/a?q#frag", true},
        MatchCase{"https://h.test/a#frag", "https://h.test/a#other", false},
        MatchCase{"https://h.test/a\\*b", "https://h.test/a*b", true},
        MatchCase{"https://h.test/a\\*b", "https://h.test/axb", false},
        // Wildcards in scheme, host and port.
        MatchCase{"https://*.example.pt/*", "https://a.b.example.pt/x", true},
        MatchCase{"https://*.example.pt/*", "https://example.pt/x", false},
        MatchCase{"*://h.test/*", "ftp://h.test/x", true},
        MatchCase{"http://h.test:*/*", "http://h.test:8080/x", true},
        MatchCase{"http://h.test:*/*", "http://h.test/x", true},
        // IPv6 hosts, and schemes without an authority.
        MatchCase{"http://[::1]:3001/*", "http://[::1]:3001/x", true},
        MatchCase{"http://[::1]:3001/*", "http://[::2]:3001/x", false},
        MatchCase{"mailto:*", "mailto:someone@example.pt", true},
        MatchCase{"mailto:*", "tel:+351210000000", false},
        // What is not an absolute URL matches nothing.
        MatchCase{"http://localhost:3001", "", false},
        MatchCase{"http://localhost:3001", "localhost:3001/x", false},
        MatchCase{"http://localhost:3001", "/relative", false}));

TEST(UrlPattern, KeepsItsTextAndSharesTheCompiledForm) {
  auto pattern = UrlPattern::compile("https://app.example.pt/*");
  ASSERT_TRUE(pattern);
  const UrlPattern copy = *pattern;
  EXPECT_EQ(copy.text(), "https://app.example.pt/*");
  EXPECT_TRUE(copy.matches("https://app.example.pt/page"));
}

TEST(UrlPattern, RefusesTextsThatAreNotPatternsOfThisForm) {
  const std::vector<std::string> bad = {
      "",                               // nothing
      "//host/path",                    // no scheme
      "app.example.pt/*",               // no scheme
      "https://",                       // no host
      "https:///path",                  // no host
      "https://a b.test/",              // space in the host
      "https://a|b.test/",              // forbidden host character
      "http://h.test:30a1/",            // port not a number
      "ht tp://h.test/",                // bad scheme
      "https://h.test/:id",             // named group
      "https://h.test/(\\d+)",          // regular-expression group
      "https://h.test/{a,b}",           // braces
      "https://h.test/*?",              // modifier after a wildcard
      "http://[::1/",                   // unclosed IPv6 address
      "https://h.test/a\\",             // trailing escape
  };
  for (const auto& text : bad) {
    auto pattern = UrlPattern::compile(text);
    EXPECT_FALSE(pattern) << "compiled: " << text;
    if (!pattern) {
      EXPECT_FALSE(pattern.error().empty());
    }
  }
}

}  // namespace
