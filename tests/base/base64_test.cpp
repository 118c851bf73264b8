/*
 * Tests two base64 decoders in different ways. The strict one is held to a fixed table of accepted
 * and refused inputs. The tolerant transfer decoder is compared with GMime on random text, both in
 * one call and in two, so the reference library defines the right answer.
 */
#include "base/base64.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Base64, StrictDecodingTakesOnlyTheAlphabetWithOptionalPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Entries containing NUL bytes give their length, since a plain literal would end at the first
  // one. "AP8A" stands for the values 0, 15, 60, 0, whose 24 bits are the bytes 00 FF 00.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YQ", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Y", std::nullopt},          // a lone trailing symbol
      {"YWJjZ", std::nullopt},      // the same after whole groups
      {"YW Jj", std::nullopt},      // white space is not base64
      {"YW\r\nJj", std::nullopt},
      {"YQ=a", std::nullopt},       // padding only at the end
      {"-_-_", std::nullopt},       // the URL-safe alphabet is another encoding
      {std::string("YQ\0=", 4), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::decode_base64(c.in), c.want) << c.in;
}

TEST(Base64TransferDecoder, DecodesExactlyAsGMimesTransferDecoder) {
  g_mime_init();
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string symbols = "QUJDRA+/=\r\n !x-";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 48, ' ');
    for (char& c : text) c = symbols[rng() % symbols.size()];
    // At most 47 symbols at three bytes per four need fewer than 36 bytes.
    unsigned char expected[64];
    int state = 0;
    guint32 save = 0;
    std::size_t n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                       expected, &state, &save);
    // Whole, and cut into two pieces anywhere.
    EXPECT_EQ(base::decode_base64_transfer(text), std::string(reinterpret_cast<char*>(expected), n)) << text;
    std::size_t cut = text.empty() ? 0 : rng() % text.size();
    std::string out(base::Base64TransferDecoder::max_decoded(text.size()) + 3, '\0');
    base::Base64TransferDecoder decoder;
    auto* base = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = decoder.decode(std::string_view(text).substr(0, cut), base);
    // The same decoder continues here, so a group of four split by the cut must be carried over
    // from the first call.
    written += decoder.decode(std::string_view(text).substr(cut), base + written);
    out.resize(written);
    EXPECT_EQ(out, std::string(reinterpret_cast<char*>(expected), n)) << text << " cut at " << cut;
  }
}

}  // namespace
