// Signature verification against keys and signatures made by the minisign tool.

#include "framework/minisign.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/framework/plugins/transfer_fixture.h"

namespace {

using namespace framework::minisign;
using transfer_test::MinisignKey;
// The using-directive above brings in only framework::minisign, so this alias is what lets the
// fixture write Result<void> for base::Result<void>.
template <class T>
using Result = base::Result<T>;

// The two key pairs are made once for the suite and shared, so a test must leave them unchanged.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array, not a string literal.
    char tmpl[] = "/tmp/quendra-minisign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    key_ = new MinisignKey(dir_, "release");
    other_ = new MinisignKey(dir_, "other");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Goes through the bare base64 form of the key, so the tests that call it also exercise
  // parse_public_key_base64.
  static PublicKey pub(const MinisignKey& k) {
    auto p = parse_public_key_base64(k.config_pubkey());
    EXPECT_TRUE(p) << p.error();
    return *p;
  }

  // Parse and verify failures come back through the same Result. A false result alone does not say
  // which step refused, which is why several tests also compare the error text.
  static Result<void> check(const MinisignKey& key, const std::string& sig_text, const std::string& message) {
    auto sig = parse_signature(sig_text);
    if (!sig) return base::err(sig.error());
    return verify(pub(key), *sig, message);
  }

  // Pointers, because the keys need the directory that exists only once SetUpTestSuite has run.
  static inline std::filesystem::path dir_;
  static inline MinisignKey* key_ = nullptr;
  static inline MinisignKey* other_ = nullptr;
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
  // The literal is split because E is a hex digit and would be absorbed into the \x7f escape. The
  // explicit length, 1 + 18 + 1 + 10 = 30, keeps the bytes after the NUL; without it the string
  // would end after 19.
  const std::string message = std::string("\x7f" "ELF binary payload\0with a NUL", 30);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text = key_->sign(message, legacy, "timestamp:1 file:quendra");
    auto sig = parse_signature(text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    // The parsed comment comes back without its "trusted comment: " label.
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:quendra");
    auto ok = verify(pub(*key_), *sig, message);
    EXPECT_TRUE(ok) << ok.error();
  }
}

TEST_F(MinisignTest, TamperedDataOrCommentAndWrongKeyAreRefused) {
  const std::string message(100000, 'q');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text = key_->sign(message, legacy);

    // One byte differs and the length stays the same, so only the content can give the change
    // away; the appended byte and the empty message below cover changed lengths.
    std::string changed = message;
    changed[54321] = 'r';
    auto tampered = check(*key_, text, changed);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "the signature does not match the data");
    EXPECT_FALSE(check(*key_, text, message + "x"));
    EXPECT_FALSE(check(*key_, text, ""));

    // The trusted comment is covered by the second signature.
    std::string comment_changed = text;
    // The comment's own text is part of the search because "trusted comment: " also occurs inside
    // "untrusted comment: ". Both strings are 29 characters long, so the replacement alters one
    // letter and shifts nothing.
    const auto at = comment_changed.find("trusted comment: test release");
    ASSERT_NE(at, std::string::npos);
    comment_changed.replace(at, 29, "trusted comment: test releasf");
    auto comment = check(*key_, comment_changed, message);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error(), "the signature's trusted comment does not match");

    auto wrong = check(*other_, text, message);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("made with another key"), std::string::npos) << wrong.error();
  }
}

TEST_F(MinisignTest, SameKeyIdButOtherKeyBytesIsRefused) {
  const std::string message = "payload";
  const std::string text = key_->sign(message);
  // The other key's bytes carry the signer's key id, so comparing ids finds no difference and the
  // refusal has to come from the signature itself.
  PublicKey forged = pub(*other_);
  forged.key_id = pub(*key_).key_id;
  auto sig = parse_signature(text);
  ASSERT_TRUE(sig);
  EXPECT_FALSE(verify(forged, *sig, message));
}

TEST_F(MinisignTest, KeyFormsAndTheKeyIdAsMinisignPrintsIt) {
  auto from_file = parse_public_key(key_->public_file());
  ASSERT_TRUE(from_file) << from_file.error();
  const std::string file = key_->public_file();
  // Drops the comment line, leaving the key line alone, which parse_public_key must accept as well
  // as the whole file.
  const std::string line = file.substr(file.find('\n') + 1);
  auto bare = parse_public_key(line);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->key, from_file->key);
  // The comment line names the key id in minisign's own notation.
  EXPECT_NE(file.find(key_id_text(from_file->key_id)), std::string::npos) << file;
}

// The last byte is the most significant: 71 12 ... ee 86 prints as 86EE...1271. Zeros are dropped
// by digit, not by byte, so a last byte of 06 gives 15 digits starting with 6, and an all-zero id
// still prints one 0.
TEST(MinisignKeyId, PrintedAsALittleEndianNumberWithoutLeadingZeros) {
  struct Case {
    std::array<std::uint8_t, 8> id;
    const char* text;
  };
  const Case cases[] = {
      {{0x71, 0x12, 0x23, 0x73, 0xe7, 0x18, 0xee, 0x86}, "86EE18E773231271"},
      {{0x71, 0x12, 0x23, 0x73, 0xe7, 0x18, 0xee, 0x06}, "6EE18E773231271"},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

TEST(MinisignParse, MalformedKeysAndSignaturesAreRefused) {
  const std::string good_sig_line = "RURoGiN4aTvkn68fakp7Pq9tqKxnueVHa494qXvMUY5VE7MhqsElbp7Nna4i0HyYJ6B6KfQBxc7+NYpMQdhx2GnZlpYjUHHzeAY=";
  const std::string good_global = "USfOrmVoewqM8PzqDBelxqtuw8UTDcIsWmpkJeVt9IVLIdnGLueVr+Qa+ST8O8y1SY4EcrUQmYYSDsRgYPDVCg==";
  const std::string comment = "untrusted comment: x\n";
  struct Case {
    const char* what;
    std::string text;
  };
  // Apart from the empty text, each entry departs from a well-formed signature in one respect. For
  // the unknown algorithm, the first three base64 characters carry 18 bits, enough to replace the
  // two leading algorithm bytes while keeping the length.
  const Case sigs[] = {
      {"empty", ""},
      {"no comment line", good_sig_line + "\ntrusted comment: a\n" + good_global + "\n"},
      {"not base64", comment + "!!!!\ntrusted comment: a\n" + good_global + "\n"},
      {"short signature", comment + "RURoGiN4aTvk\ntrusted comment: a\n" + good_global + "\n"},
      {"unknown algorithm", comment + "QUI" + good_sig_line.substr(3) + "\ntrusted comment: a\n" + good_global + "\n"},
      {"no trusted comment", comment + good_sig_line + "\n" + good_global + "\n"},
      {"short global signature", comment + good_sig_line + "\ntrusted comment: a\nUSfO\n"},
  };
  for (const auto& c : sigs) EXPECT_FALSE(parse_signature(c.text)) << c.what;
  // The same two good lines parse when nothing is altered, which shows that the refusals above
  // come from the alterations; this also covers CRLF line ends.
  EXPECT_TRUE(parse_signature(comment + good_sig_line + "\r\ntrusted comment: a\r\n" + good_global + "\r\n"));

  for (const char* key : {"", "untrusted comment: k\n", "untrusted comment: k\nRWRo\n",
                          "untrusted comment: k\nRWRoGiN4aTvkn4NZQqi+NLSTmHaFAW6oAjjRLl87Cwk+3GT2jx99UB8O\nextra\n"})
    EXPECT_FALSE(parse_public_key(key)) << key;
  EXPECT_FALSE(parse_public_key_base64("not base64 at all"));
  // The same key text as in the refused case with an extra line, so there the trailing line is the
  // cause.
  EXPECT_TRUE(parse_public_key("RWRoGiN4aTvkn4NZQqi+NLSTmHaFAW6oAjjRLl87Cwk+3GT2jx99UB8O"));
}

TEST(MinisignParse, Base64IsStrict) {
  EXPECT_EQ(*base64_decode("aGVsbG8="), "hello");
  // Padding may be left out: seven characters hold 42 bits, which is five bytes and two spare
  // bits. A single character holds only 6 bits, less than one byte, and is refused.
  EXPECT_EQ(*base64_decode("aGVsbG8"), "hello");
  EXPECT_FALSE(base64_decode("aGVs bG8="));
  EXPECT_FALSE(base64_decode("aGVsbG8*"));
  EXPECT_FALSE(base64_decode("a"));
}

}  // namespace
