// Stored credentials and preference: the strict readers, and the real kernel keyring inside a
// session keyring of this test's own.
#include "src/zavuzu/secrets.h"

#include <gtest/gtest.h>

#include "platform/secret_store/secret_store.h"
#include "tests/support/fixture_file.h"
#include "tests/support/session_keyring.h"

namespace secrets = zavuzu::secrets;

namespace {

// Field order, surrounding white space and unknown fields are accepted. A missing, repeated or
// wrongly typed field is refused with its name, and a text that is not an object with the type
// found.
TEST(StoredRecords, CredentialsReaderIsStrict) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted; else a part of the description
  } cases[] = {
      {R"({"username":"a","password":"b"})", nullptr},
      {" {\"password\":\"b\",\"username\":\"a\",\"extra\":[1,{\"x\":1}]}\r\n\t", nullptr},
      {R"({"username":"a"})", "missing field `password`"},
      {R"({"username":"a","password":"b","username":"c"})", "duplicate field `username`"},
      {R"({"username":"a","password":5})", "invalid type: integer, expected a string for `password`"},
      {R"({"username":null,"password":"b"})", "invalid type: null, expected a string for `username`"},
      {R"("text")", "invalid type: string, expected struct ZavuzuCredentials"},
      {"12", "invalid type: integer, expected struct ZavuzuCredentials"},
      {"true", "invalid type: boolean, expected struct ZavuzuCredentials"},
      {"null", "invalid type: null, expected struct ZavuzuCredentials"},
      {R"({"username":"a","password":"b"} x)", "line 1 column"},
      {R"({"username":"a","password":"b")", "line 1 column"},
      {"", "line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = secrets::parse_credentials(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->username, "a");
      EXPECT_EQ(r->password, "b");
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Only a part of the description is compared. For broken JSON that part is just the
      // position, so the parser's further wording is left open.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

// The three texts break in different ways: a raw line break inside the string, a string that never
// ends, and a value without quotes.
TEST(StoredRecords, ParseErrorsNeverQuoteTheStoredText) {
  // A truncated or broken text whose password would otherwise show up in the parser's message.
  for (const char* text : {"{\"username\":\"ana\",\"password\":\"SuperSecret\n\"}",
                           "{\"username\":\"ana\",\"password\":\"SuperSecret",
                           "{\"username\":\"ana\",\"password\":SuperSecret}"}) {
    auto r = secrets::parse_credentials(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().find("SuperSecret"), std::string::npos) << r.error();
    // Stricter than the check before it: this also catches a message that quotes only the tail of
    // the password.
    EXPECT_EQ(r.error().find("Secret"), std::string::npos) << r.error();
  }
}

TEST(StoredRecords, NumbersBeyondADoubleAreMalformedJson) {
  // The parser gives up on such a number as on any malformed one: the same kind of text, with
  // where it stands, and nothing thrown.
  const std::string number = "syntax error while parsing value - invalid number at ";
  const std::string huge = std::string(400, '9');
  EXPECT_EQ(secrets::parse_credentials(
                test_support::read_fixture("fuzz/zavuzu_secrets/credentials_out_of_range.json").value_or("(missing)"))
                .error(),
            number + "line 1 column 46");
  EXPECT_EQ(secrets::parse_credentials(R"({"username":"ana","password":"p","n":[)" + huge + "]}").error(),
            number + "line 1 column 438");
  EXPECT_EQ(secrets::parse_preferences("{\"fetchUnread\":true,\n\"n\":-1e400}").error(), number + "line 2 column 10");
  // A tiny number is only rounded to zero.
  EXPECT_TRUE(secrets::parse_preferences(R"({"fetchUnread":true,"n":1e-400})")->fetch_unread);
}

TEST(StoredRecords, PreferencesReaderAndWriters) {
  // A missing field means false, so an empty object is a valid preference.
  EXPECT_FALSE(secrets::parse_preferences("{}")->fetch_unread);
  EXPECT_TRUE(secrets::parse_preferences(R"({"x":1,"fetchUnread":true})")->fetch_unread);
  // An explicit null is not treated like a missing field; it is refused as a wrong type.
  auto null = secrets::parse_preferences(R"({"fetchUnread":null})");
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error(), "invalid type: null, expected a boolean for `fetchUnread`");
  EXPECT_NE(secrets::parse_preferences("[]").error().find("expected struct ZavuzuPreferences"), std::string::npos);
  EXPECT_NE(secrets::parse_preferences(R"({"fetchUnread":true,"fetchUnread":false})").error().find("duplicate"),
            std::string::npos);

  // The writers are held to exact text: fixed field order, no spaces, quotes and backslashes
  // escaped, and "&" and "ç" left as they are.
  EXPECT_EQ(*secrets::serialize_preferences({true}), R"({"fetchUnread":true})");
  EXPECT_EQ(*secrets::serialize_credentials({" ana \"x\" ", "p&ss=ção\\"}),
            "{\"username\":\" ana \\\"x\\\" \",\"password\":\"p&ss=ção\\\\\"}");
}

/// The portal's fixed entries in this process's session keyring (and the uid's persistent
/// keyring, which the store links them into): emptied before and after each test.
class KeyringTest : public ::testing::Test {
 protected:
  // Wiping before the test as well as after it covers entries left by a run that ended before its
  // TearDown.
  void SetUp() override { wipe(); }
  void TearDown() override { wipe(); }
  // The results are dropped on purpose, since it does not matter here whether there was an entry
  // to remove.
  static void wipe() {
    (void)platform::secret_store::remove(secrets::kService, "credentials");
    (void)platform::secret_store::remove(secrets::kService, "preferences");
  }
  // Writes past the checks in secrets::save, so a test can store a text that save would not
  // produce. A failed assertion leaves only this helper; the calling test goes on.
  static void put_raw(const char* user, const std::string& text) {
    ASSERT_TRUE(platform::secret_store::set(secrets::kService, user, text).ok());
  }
};

// An empty store is a normal state: loading gives no credentials, the preference falls back to
// false, and clearing succeeds with nothing to clear.
TEST_F(KeyringTest, NothingStored) {
  auto c = secrets::load();
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_FALSE(c->has_value());
  auto p = secrets::load_preferences();
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->fetch_unread);
  EXPECT_TRUE(secrets::clear().ok());
}

// The username must hold more than blanks, and a no-break space counts as a blank. The password
// only has to be non-empty, so " " is accepted. Trimming serves the check alone: "  ana  " is
// stored with its spaces.
TEST_F(KeyringTest, SaveValidatesAndKeepsValuesExactly) {
  struct Case {
    const char* user;
    const char* pass;
    bool accepted;
  } cases[] = {
      {"", "x", false}, {" \t\xC2\xA0", "x", false}, {"ana", "", false}, {"ana", " ", true}, {"  ana  ", "x", true},
  };
  for (const auto& c : cases) {
    // Without this, the credentials accepted in one case would still be there when a later refused
    // case expects an empty store.
    wipe();
    auto r = secrets::save({c.user, c.pass});
    EXPECT_EQ(r.ok(), c.accepted) << "[" << c.user << "]";
    auto stored = secrets::load();
    ASSERT_TRUE(stored.ok());
    if (!c.accepted) {
      EXPECT_EQ(r.error().message, "username and password are required");
      EXPECT_EQ(r.error().code, zavuzu::ZavuzuErrorCode::unexpected_response);
      EXPECT_FALSE(stored->has_value());
    } else {
      ASSERT_TRUE(stored->has_value());
      EXPECT_EQ((*stored)->username, c.user);
      EXPECT_EQ((*stored)->password, c.pass);
    }
  }
  // A refused save leaves the previous credentials in place.
  ASSERT_TRUE(secrets::save({"ana", "old"}).ok());
  EXPECT_FALSE(secrets::save({"ana", ""}).ok());
  EXPECT_EQ((*secrets::load())->password, "old");
  // Reads the store directly to pin the stored text itself. The two dereferences below unwrap
  // first the result, then the optional entry.
  auto text = platform::secret_store::get(secrets::kService, "credentials");
  EXPECT_EQ(**text, R"({"username":"ana","password":"old"})");
}

TEST_F(KeyringTest, LongAndAwkwardValues) {
  // Quotes, ampersands, control characters and non-ASCII survive the stored form unchanged.
  const zavuzu::ZavuzuCredentials odd{"\"ana\" & \\ção\t", std::string(6000, 'x') + "\xC3\xA7\"&=\n\x01"};
  ASSERT_TRUE(secrets::save(odd).ok());
  auto back = secrets::load();
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->username, odd.username);
  EXPECT_EQ((*back)->password, odd.password);

  // Too long for the store: refused, nothing quoted, the previous credentials kept.
  const std::string huge = "SECRET" + std::string(40000, 'y');
  // The marker stands at the very start of the long value, so a message that quoted even its
  // beginning would be caught.
  auto r = secrets::save({"ana", huge});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the store's
  // own reason may follow.
  EXPECT_EQ(r.error().message.rfind("failed to save credentials: ", 0), 0u) << r.error().message;
  EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos);
  EXPECT_EQ((*secrets::load())->password, odd.password);
}

TEST_F(KeyringTest, StoredTextsThatNoLongerParse) {
  put_raw("credentials", R"({"username":"ana"})");
  auto c = secrets::load();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "failed to parse stored credentials: missing field `password`");
  put_raw("credentials", R"({"username":"ana","password":"p","old":1})");
  EXPECT_EQ((*secrets::load())->username, "ana");
  ASSERT_TRUE(secrets::save({"ana", "p"}).ok());
  EXPECT_EQ(**platform::secret_store::get(secrets::kService, "credentials"), R"({"username":"ana","password":"p"})");

  put_raw("credentials", R"({"username":"ana","password":"p","n":1e400})");
  EXPECT_EQ(secrets::load().error().message,
            "failed to parse stored credentials: syntax error while parsing value - invalid number at line 1 column 42");

  put_raw("preferences", "not json");
  auto p = secrets::load_preferences();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message.rfind("failed to parse stored preferences: ", 0), 0u) << p.error().message;
  ASSERT_TRUE(secrets::save_preferences({true}).ok());
  EXPECT_TRUE(secrets::load_preferences()->fetch_unread);

  // Clearing the credentials leaves the preference alone.
  ASSERT_TRUE(secrets::clear().ok());
  EXPECT_FALSE(secrets::load()->has_value());
  EXPECT_TRUE(secrets::load_preferences()->fetch_unread);
}

}  // namespace
