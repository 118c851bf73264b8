// The secret store against the real kernel keyring, inside a session keyring of the test's own.

#include "platform/secret_store/secret_store.h"

#include <gtest/gtest.h>
#include <keyutils.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/support/session_keyring.h"

namespace {

namespace store = platform::secret_store;

/// A user name no other test run can be using (the persistent keyring is shared by the uid).
std::string unique_user(const std::string& stem) {
  // The generator is static, so it is seeded once per process and each call draws a new number.
  // The process id in the name also separates runs that go on at the same time.
  static std::mt19937_64 rng{std::random_device{}()};
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(rng());
}

const std::string kService = "tech.ostvik.quendra.test";

// The outer result reports failure and the inner value reports absence: get() succeeds with an
// empty optional, and remove() succeeds with false.
TEST(SecretStore, MissingEntryIsNotAnError) {
  auto user = unique_user("missing");
  auto got = store::get(kService, user);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  auto removed = store::remove(kService, user);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(*removed);
}

TEST(SecretStore, SaveLoadReplaceDelete) {
  auto user = unique_user("cycle");
  ASSERT_TRUE(store::set(kService, user, "first").ok());
  auto got = store::get(kService, user);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->value_or(""), "first");

  // Quotes, a newline, a backslash and non-ASCII letters must come back byte for byte, and the
  // second set() must replace the first value.
  const std::string second = "sec\"ond\n\\ with ünïcode";
  ASSERT_TRUE(store::set(kService, user, second).ok());
  got = store::get(kService, user);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or(""), second);

  auto removed = store::remove(kService, user);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  got = store::get(kService, user);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(SecretStore, ServiceAndUserNeverCollide) {
  // A naive "service:user" description would file both of these under the same key.
  auto tail = unique_user("c");
  // Joined with plain colons, both pairs would read kService:a:b: followed by the tail. The get()
  // further down tries a third split of that same string, which was never stored and has to stay
  // empty.
  ASSERT_TRUE(store::set(kService + ":a", "b:" + tail, "one").ok());
  ASSERT_TRUE(store::set(kService + ":a:b", tail, "two").ok());
  EXPECT_EQ(store::get(kService + ":a", "b:" + tail)->value_or(""), "one");
  EXPECT_EQ(store::get(kService + ":a:b", tail)->value_or(""), "two");
  EXPECT_FALSE(store::get(kService, "a:b:" + tail)->has_value());
  EXPECT_TRUE(*store::remove(kService + ":a", "b:" + tail));
  EXPECT_TRUE(*store::remove(kService + ":a:b", tail));
}

TEST(SecretStore, EmptyUserIsAnEntryLikeAnyOther) {
  // The user is empty here, so the service name has to carry the part that is unique to this run.
  const std::string service = unique_user("service-with-empty-user");
  ASSERT_TRUE(store::set(service, "", "v").ok());
  EXPECT_EQ(store::get(service, "")->value_or(""), "v");
  EXPECT_TRUE(*store::remove(service, ""));
}

TEST(SecretStore, RejectedValuesAndForeignBytes) {
  auto user = unique_user("rejected");
  auto empty = store::set(kService, user, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Attribute password is invalid: rejected by platform");
  // 40000 bytes is more than the kernel accepts as the payload of a user key, so the value is
  // refused and not cut short.
  auto huge = store::set(kService, user, std::string(40000, 'x'));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "Attribute password is invalid: rejected by platform");
  // The user name becomes part of the key's description, so an overlong one is reported against
  // the description and not the password.
  auto long_name = store::set(kService, std::string(5000, 'u'), "v");
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error(), "Attribute description is invalid: rejected by platform");

  // A value written by something else that is not UTF-8.
  const std::string bytes = "\xff\xfe not text";
  // key_description() gives the name under which the store looks up this pair. Adding a key with
  // it directly puts bytes where get() will find them without passing through set().
  auto description = store::key_description(kService, user);
  ASSERT_GE(add_key("user", description.c_str(), bytes.data(), bytes.size(), KEY_SPEC_SESSION_KEYRING), 0);
  auto got = store::get(kService, user);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Data is not UTF-8 encoded");
  // Removal has to work even though the value cannot be read as text.
  EXPECT_TRUE(*store::remove(kService, user));
}

TEST(SecretStore, RevokedKeyCountsAsMissing) {
  auto user = unique_user("revoked");
  ASSERT_TRUE(store::set(kService, user, "soon gone").ok());
  auto description = store::key_description(kService, user);
  // Finds the key that set() created, since revoking needs its serial number. The test then
  // expects get() to treat the revoked key as no entry instead of passing on an error.
  long id = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", description.c_str(), 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(keyctl_revoke(static_cast<key_serial_t>(id)), 0);
  auto got = store::get(kService, user);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  auto removed = store::remove(kService, user);
  // Only success is required; whether remove() reports true or false for a revoked key is left
  // open.
  ASSERT_TRUE(removed.ok()) << removed.error();
}

/// Lets one test reach the persistent keyring (with user names of its own), then goes back to the
/// session keyring alone.
struct PersistentKeyringForThisTest {
  // The switch is global to the process. The destructor also runs when an assertion or a skip
  // returns early, so later tests are back on the session keyring alone.
  PersistentKeyringForThisTest() { platform::secret_store::use_session_keyring_only(false); }
  ~PersistentKeyringForThisTest() { platform::secret_store::use_session_keyring_only(true); }
};

TEST(SecretStore, EntryOutlivesTheSessionThroughThePersistentKeyring) {
  PersistentKeyringForThisTest persistent;
  // A uid of -1 stands for the caller's own, and the call links that user's persistent keyring
  // into the session keyring. A negative result means the kernel does not offer it, so the test is
  // skipped.
  if (keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING) < 0) GTEST_SKIP() << "no persistent keyring in this kernel";
  auto user = unique_user("persistent");
  ASSERT_TRUE(store::set(kService, user, "kept").ok());
  // A new login session starts with an empty session keyring.
  ASSERT_GE(keyctl_join_session_keyring(nullptr), 0);
  auto got = store::get(kService, user);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->value_or(""), "kept");
  EXPECT_TRUE(*store::remove(kService, user));
  EXPECT_FALSE(store::get(kService, user)->has_value());
}

TEST(SecretStore, TheLatestValueWinsAcrossSessions) {
  PersistentKeyringForThisTest persistent;
  if (keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING) < 0) GTEST_SKIP() << "no persistent keyring";
  auto user = unique_user("sessions");
  // Named session keyrings can be joined again later, which lets the test move from a to b and
  // back. The unique user name keeps them apart from those of other runs.
  const std::string a = "quendra-test-a-" + user;
  const std::string b = "quendra-test-b-" + user;
  ASSERT_GE(keyctl_join_session_keyring(a.c_str()), 0);
  ASSERT_TRUE(store::set(kService, user, "from a").ok());
  ASSERT_GE(keyctl_join_session_keyring(b.c_str()), 0);
  ASSERT_TRUE(store::set(kService, user, "from b").ok());
  ASSERT_GE(keyctl_join_session_keyring(a.c_str()), 0);
  // Session a was where "from a" was saved, yet the later save made in session b must win here.
  EXPECT_EQ(store::get(kService, user)->value_or(""), "from b");
  // Removing from one session leaves no value behind in the other.
  EXPECT_TRUE(*store::remove(kService, user));
  EXPECT_FALSE(store::get(kService, user)->has_value());
  ASSERT_GE(keyctl_join_session_keyring(b.c_str()), 0);
  EXPECT_FALSE(store::get(kService, user)->has_value());
  // Leaves the named keyring for a new anonymous one, so the tests that follow do not run inside
  // session b.
  ASSERT_GE(keyctl_join_session_keyring(nullptr), 0);
}

}  // namespace
