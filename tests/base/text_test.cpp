// UTF-8 checks and encoding, ASCII classes and case.

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "base/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace {


TEST(Utf8, ValidationAcceptsExactlyWellFormedText) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {std::string("nul\0inside", 10), true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},                     // U+20AC
      {"\xEF\xBF\xBF", true},                     // U+FFFF
      {"\xF0\x9F\x98\x80", true},                 // U+1F600
      {"\xF4\x8F\xBF\xBF", true},                 // U+10FFFF
      {"\xC0\xAF", false},                        // overlong '/'
      {"\xC1\xBF", false},                        // overlong
      {"\xE0\x9F\xBF", false},                    // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},                // overlong four-byte form
      {"\xED\xA0\x80", false},                    // surrogate U+D800
      {"\xED\xBF\xBF", false},                    // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},                // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},            // five-byte form
      {"\x80", false},                            // stray continuation byte
      {"\xE2\x82", false},                        // truncated at the end
      {"\xE2\x82z", false},                       // truncated before ASCII
      {"\xFF", false},
      {"eight by\xE9", false},                    // Latin-1 byte right after an eight-byte ASCII block
      {"sixteen ascii by\xC3\xA9 then \xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, SequenceCoversTheWholeSequenceOrItsLongestValidStart) {
  struct Case {
    std::string bytes;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"a", 1, true},         {"\xC3\xA9z", 2, true},  {"\xF0\x9F\x98\x80", 4, true},
      {"\xF0\x9F\x98", 3, false},  // truncated: the three bytes read are one error
      {"\xF0\x9F" "a", 2, false}, // broken by ASCII: reading resumes at the 'a'
      {"\xED\xA0\x80", 1, false},  // a surrogate's second byte is already out of range
      {"\x80\x80", 1, false},      {"\xC0\x80", 1, false},
  };
  for (const auto& c : cases) {
    auto seq = base::sequence_at(c.bytes, 0);
    EXPECT_EQ(seq.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.valid, c.valid) << testing::PrintToString(c.bytes);
    if (!c.valid) {
      EXPECT_EQ(seq.code_point, U'\uFFFD') << testing::PrintToString(c.bytes);
    }
  }
}

TEST(WhiteSpace, OnlyWellFormedWhiteSpaceCharactersCount) {
  struct Case {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {" x", 1},           {"\t", 1},          {"\r", 1},          {"\xC2\xA0", 2},  // no-break space
      {"\xC2\x85", 2},     {"\xE2\x80\x83", 3},  // em space
      {"\xE3\x80\x80", 3},  // ideographic space
      {"\xE2\x80\x8B", 0},  // zero-width space has no White_Space property
      {"\xC0\xA0", 0},     // an overlong form of the space is no character at all
      {"\xE2\x80", 0},     // truncated
      {"x", 0},            {"\xF0\x9F\x98\x80", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::white_space_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
}

TEST(WhiteSpace, TrimmingTakesWellFormedWhiteSpaceOnlyFromBothEnds) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {" \t\xC2\xA0" "a b\xE2\x80\x83\r\n", "a b"},
      {"\xE3\x80\x80 ", ""},
      {"", ""},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},   // an overlong space is no space
      {"\xC2 x \xC2", "\xC2 x \xC2"},                   // nor is a lead byte, and it swallows nothing
      {" x\xE2\x80", "x\xE2\x80"},                      // a truncated character stays
      {"\xE2\xE2\x80\x83", "\xE2"},                    // a stray lead before an em space
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Utf8, EncodingOfEveryScalarValueReadsBackAsOneSequence) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    std::string out;
    base::append_utf8(out, cp);
    std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), want) << cp;
    auto seq = base::sequence_at(out, 0);
    ASSERT_TRUE(seq.valid && seq.length == want && seq.code_point == cp) << cp;
  }
  std::string out = "x";
  base::append_utf8(out, 0xE9);
  base::append_utf8(out, 0x20AC);
  base::append_utf8(out, 0x1F600);
  EXPECT_EQ(out, "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Ascii, OnlyTheAsciiLettersChangeCase) {
  EXPECT_EQ(base::ascii_lowercase("\xC3\x83" "BC \xC3\x87 Z@["), "\xC3\x83" "bc \xC3\x87 z@[");
  EXPECT_TRUE(base::equals_ascii_ci("Content-Type", "content-TYPE"));
  EXPECT_FALSE(base::equals_ascii_ci("\xC3\x87", "\xC3\xA7"));
  EXPECT_FALSE(base::equals_ascii_ci("ab", "abc"));
}

TEST(Percent, DecodingTakesEachEscapeOnceAndLeavesBrokenOnesAsTheyAre) {
  struct Case {
    std::string text;
    bool plus_as_space;
    std::string decoded;
  } cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},
      {"%252F", false, "%2F"},          // one pass only
      {"%", false, "%"},       {"%4", false, "%4"},   {"%G1x", false, "%G1x"},  {"100%", false, "100%"},
      {"a+b%2B", false, "a+b+"}, {"a+b%2B", true, "a b+"},
      {"%C3%A9%00", false, std::string("\xC3\xA9\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(base::percent_decode(c.text, c.plus_as_space), c.decoded) << c.text;
  std::string out;
  for (unsigned char c : {0x00, 0x2F, 0xE9, 0xFF}) base::append_percent_encoded(out, c);
  EXPECT_EQ(out, "%00%2F%E9%FF");
}

}  // namespace
