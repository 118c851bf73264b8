// Mailbox secrets: the stored JSON form, its strict reader, and the store in a fresh session keyring.

#include "src/email/secrets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "platform/secret_store/secret_store.h"
#include "tests/support/session_keyring.h"

namespace {

namespace secrets = email::secrets;
using email::EmailSecret;
using secrets::GraphSecret;
using secrets::ImapSecret;

// Checks how mailbox secrets turn into stored JSON and back, and how they are saved, loaded and
// removed. The text tests call the writer and reader directly and pin the exact output and fault
// messages. The store tests go through the platform secret store, sometimes writing to it directly
// to plant entries that saving would not produce. Account names built from the process id and a
// random number keep runs apart, and each store test removes its entry at the end.
std::string unique_account() {
  // Static, so it is seeded once and later calls continue the same sequence instead of starting
  // over.
  static std::mt19937_64 rng{std::random_device{}()};
  return "test-account-" + std::to_string(::getpid()) + "-" + std::to_string(rng());
}

TEST(SecretText, CompactFormInFixedOrderWithMinimalEscapes) {
  EXPECT_EQ(secrets::to_stored_text(ImapSecret{"ana", "p\"w\\d\n\x01/\u00e9", "imap.example.pt:993"}),
            "{\"kind\":\"imap\",\"username\":\"ana\",\"password\":\"p\\\"w\\\\d\\n\\u0001/\u00e9\","
            "\"host\":\"imap.example.pt:993\"}");
  // An empty refresh token is still written out rather than dropped, since the reader reports a
  // missing field.
  EXPECT_EQ(secrets::to_stored_text(GraphSecret{"", "tok", -42}),
            R"({"kind":"graph","refresh_token":"","access_token":"tok","expires_at":-42})");
  // Round trips cover the remaining short escapes, a control byte without one, and both ends of
  // the 64-bit expiry range.
  for (const EmailSecret& s : {EmailSecret(ImapSecret{"u", "\b\f\r\t\x1f", ""}),
                               EmailSecret(GraphSecret{"r", "a", INT64_MIN}), EmailSecret(GraphSecret{"r", "a", INT64_MAX})}) {
    auto back = secrets::from_stored_text(secrets::to_stored_text(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
  }
}

TEST(SecretText, AcceptedForms) {
  const EmailSecret imap = ImapSecret{"u", "p", "h"};
  // Four spellings of one secret: compact, spaced out with an escaped letter, with an unknown
  // nested field, and as a positional array led by the kind. Because the kind may come last, the
  // other fields have to be kept until it is known.
  const std::vector<std::string> texts = {
      R"({"kind":"imap","username":"u","password":"p","host":"h"})",
      " {\n \"host\" : \"h\" ,\"kind\":\"imap\", \"password\":\"p\",\r\n\t\"username\":\"\\u0075\"} \n",
      R"({"username":"u","extra":{"deep":[1,2.5,null,true,{"x":"y"}]},"password":"p","host":"h","kind":"imap"})",
      R"(["imap","u","p","h"])",
  };
  for (const std::string& text : texts) {
    auto s = secrets::from_stored_text(text);
    ASSERT_TRUE(s.ok()) << text << " -> " << s.error();
    EXPECT_EQ(*s, imap) << text;
  }
  auto graph = secrets::from_stored_text(R"({"kind":"graph","expires_at":-9223372036854775808,"access_token":"a","refresh_token":""})");
  ASSERT_TRUE(graph.ok()) << graph.error();
  EXPECT_EQ(*graph, EmailSecret(GraphSecret{"", "a", INT64_MIN}));
}

TEST(SecretText, FaultTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string imap_tail = R"(,"username":"u","password":"p","host":"h"})";
  // Syntax faults and faults about the kind carry a position; faults in the other fields do not.
  // Columns count from 1, so in {"kind":"IMAP" the closing quote is column 14. For expiry, 2^63
  // still reads as an unsigned integer and is out of range, whereas 2^64 or anything below the
  // signed minimum is reported as floating point. Array lengths exclude the kind, so
  // ["graph","r","a"] has length 2.
  const std::vector<Case> cases = {
      {R"({"kind":"IMAP")" + imap_tail, "unknown variant `IMAP`, expected `imap` or `graph` at line 1 column 14"},
      {"{\n  \"kind\": \"IMAP\"\n}", "unknown variant `IMAP`, expected `imap` or `graph` at line 2 column 16"},
      {R"({"kind":"imap","kind":"graph"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"username":"u"})", "missing field `kind` at line 1 column 16"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"({"kind":5})", "invalid type: integer, expected variant identifier at line 1 column 9"},
      {R"({"kind":["imap"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"("a string")", "invalid type: string, expected internally tagged enum EmailSecret at line 1 column 10"},
      {"null", "invalid type: null, expected internally tagged enum EmailSecret at line 1 column 4"},
      {R"({"kind":"imap")", "EOF while parsing an object at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"kind\":\"imap\"" + imap_tail + " x", "trailing characters at line 1 column 58"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a"})", "missing field `expires_at`"},
      {R"({"kind":"imap","host":"h"})", "missing field `username`"},
      {R"({"kind":"imap","username":"u"})", "missing field `password`"},
      {R"({"kind":"imap","username":"u","username":"v","password":"p","host":"h"})", "duplicate field `username`"},
      {R"({"kind":"imap","username":1,"password":"p","host":"h"})", "invalid type: integer, expected a string"},
      {R"({"kind":"imap","username":"u","password":null,"host":"h"})", "invalid type: null, expected a string"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1.5})",
       "invalid type: floating point, expected i64"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1e3})",
       "invalid type: floating point, expected i64"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":"5"})",
       "invalid type: string, expected i64"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":18446744073709551616})",
       "invalid type: floating point, expected i64"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":-9223372036854775809})",
       "invalid type: floating point, expected i64"},
      {R"(["graph","r","a"])", "invalid length 2, expected struct variant EmailSecret::Graph with 3 elements"},
      {R"(["imap"])", "invalid length 0, expected struct variant EmailSecret::Imap with 3 elements"},
      {R"(["imap","u","p","h","x"])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["imap",1,"p","h"])", "invalid type: integer, expected a string"},
      {"{\"kind\":\"im\xff\"}", "invalid unicode code point at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto s = secrets::from_stored_text(c.text);
    // Ends the test on an unexpected success, so the error is never read from a good result.
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
}

TEST(SecretText, NestingIsBoundedAndFaultsNeverQuoteSecrets) {
  // Puts the brackets inside an unknown field, which shows that skipped values count towards the
  // depth limit as well.
  auto nested = [](int levels) {
    return R"({"kind":"imap","username":"u","password":"p","host":"h","skip":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(secrets::from_stored_text(nested(127)).ok());  // 128 levels with the outer object
  auto deep = secrets::from_stored_text(nested(128));
  ASSERT_FALSE(deep.ok());
  // The text before the brackets is 63 characters long, and the 128th bracket, at column 191, is
  // one level too deep.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 191");
  auto huge = secrets::from_stored_text("{\"x\":" + std::string(100000, '['));
  ASSERT_FALSE(huge.ok());
  // Five characters precede the brackets, so reading stops at 5 + 128 = 133 and the remaining
  // brackets are not descended into.
  EXPECT_EQ(huge.error(), "recursion limit exceeded at line 1 column 133");

  auto wrong = secrets::from_stored_text(R"({"kind":"imap","username":"u","password":12345678,"host":"h"})");
  ASSERT_FALSE(wrong.ok());
  // The message may name the type found but must not repeat the value, which here is a password.
  EXPECT_EQ(wrong.error().find("12345678"), std::string::npos);
}

TEST(SecretStore, SaveLoadReplaceDelete) {
  const std::string account = unique_account();
  auto missing = secrets::load(account);
  ASSERT_TRUE(missing.ok()) << missing.error();
  // An absent entry is a success holding no value, which callers can tell apart from a failed
  // read.
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(secrets::remove(account).ok());

  const EmailSecret first = ImapSecret{"ana@example.pt", "a \"quoted\" \\ pass\nword", "imap.example.pt"};
  ASSERT_TRUE(secrets::save(account, first).ok());
  // Reads past the email layer to show that the stored bytes are exactly the writer's text under
  // this service and account.
  auto stored = platform::secret_store::get(secrets::kService, account);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->value_or(""), secrets::to_stored_text(first));
  EXPECT_NE(stored->value_or("").find(R"(a \"quoted\" \\ pass\nword)"), std::string::npos);
  // The first star unwraps the result, the second the optional inside it.
  EXPECT_EQ(**secrets::load(account), first);

  // A different kind of secret, so saving has to replace the whole entry and leave no mailbox
  // fields behind.
  const EmailSecret second = GraphSecret{"", "access", -1};
  ASSERT_TRUE(secrets::save(account, second).ok());
  EXPECT_EQ(**secrets::load(account), second);

  ASSERT_TRUE(secrets::remove(account).ok());
  EXPECT_FALSE(secrets::load(account)->has_value());
  // Removing twice succeeds, so callers need not check for the entry first.
  EXPECT_TRUE(secrets::remove(account).ok());
}

TEST(SecretStore, UnreadableEntriesGiveTheReaderOrTheStoreText) {
  const std::string account = unique_account();
  // Written straight to the store, because saving a secret cannot yield this unknown kind.
  ASSERT_TRUE(platform::secret_store::set(secrets::kService, account, R"({"kind":"IMAP"})").ok());
  auto bad = secrets::load(account);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown variant `IMAP`, expected `imap` or `graph` at line 1 column 14");

  const std::string bytes = "\xff\xfe";
  auto description = platform::secret_store::key_description(secrets::kService, account);
  // Uses the store's own key description, so the kernel updates the same key in the session
  // keyring, replacing the JSON with bytes that are not valid UTF-8.
  ASSERT_GE(add_key("user", description.c_str(), bytes.data(), bytes.size(), KEY_SPEC_SESSION_KEYRING), 0);
  auto foreign = secrets::load(account);
  ASSERT_FALSE(foreign.ok());
  // This fault arises before any JSON is parsed, hence a message without line and column.
  EXPECT_EQ(foreign.error(), "failed to read mailbox secret: Data is not UTF-8 encoded");
  // Removal works even though the content cannot be read.
  ASSERT_TRUE(secrets::remove(account).ok());
}

TEST(SecretStore, EmptyAccountIdIsAnAccountLikeAnyOther) {
  // The empty id is shared by every run of this test, so the entry is removed at once.
  ASSERT_TRUE(secrets::save("", ImapSecret{"u", "p", "h"}).ok());
  EXPECT_EQ(**secrets::load(""), EmailSecret(ImapSecret{"u", "p", "h"}));
  EXPECT_TRUE(secrets::remove("").ok());
  // Confirms that the entry is really gone, so the next run starts without it.
  EXPECT_FALSE(secrets::load("")->has_value());
}

}  // namespace
