// The portal commands end to end: the development build under Xvfb, called from its page, with
// the portal base pointed at the fake portal and the secret store in a session keyring of this
// test's own (the application inherits it).
#include <gtest/gtest.h>

#include "platform/secret_store/secret_store.h"
#include "tests/e2e/harness.h"
#include "tests/support/session_keyring.h"
#include "tests/zavuzu/fake_portal.h"

namespace {

using nlohmann::json;

/// The portal's entries, which the store also links into the uid's persistent keyring.
void wipe_portal_entries() {
  (void)platform::secret_store::remove("tech.ostvik.quendra.zavuzu", "credentials");
  (void)platform::secret_store::remove("tech.ostvik.quendra.zavuzu", "preferences");
}

TEST(ZavuzuEndToEnd, CredentialsStatusAndConnectionTestFromThePage) {
  wipe_portal_entries();
  test_support::FakePortal portal;
  e2e::Session session;
  e2e::Options options;
  options.env["QUENDRA_TEST_ZAVUZU_BASE"] = portal.base();
  options.script = R"(
    await call('zavuzu_clear_credentials', {});
    results.before = await call('zavuzu_get_status', {});
    results.blank = await call('zavuzu_save_credentials', { username: '  ', password: 'x' });
    results.missingArg = await call('zavuzu_save_credentials', { username: 'ana' });
    results.saveWrong = await call('zavuzu_save_credentials', { username: 'ana.sequeira', password: 'wrong' });
    results.testWrong = await call('zavuzu_test_connection', {});
    results.save = await call('zavuzu_save_credentials', { username: 'ana.sequeira', password: 's3gredo' });
    results.prefs = await call('zavuzu_save_preferences', { fetchUnread: true });
    results.prefsBad = await call('zavuzu_save_preferences', { fetchUnread: 'yes' });
    results.test = await call('zavuzu_test_connection', {});
    results.after = await call('zavuzu_get_status', {});
    results.clear = await call('zavuzu_clear_credentials', {});
    results.cleared = await call('zavuzu_get_status', {});
    results.testNone = await call('zavuzu_test_connection', {});
  )";
  auto out = session.run(options);
  wipe_portal_entries();
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;

  EXPECT_EQ(r["before"], json::parse(R"({"ok":{"configured":false,"username":null,"fetchUnread":false}})"));
  EXPECT_EQ(r["blank"], json::parse(R"({"err":"username and password are required"})"));
  EXPECT_TRUE(r["missingArg"].contains("err")) << r["missingArg"];
  EXPECT_EQ(r["saveWrong"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["testWrong"],
            json::parse(R"({"ok":{"ok":false,"code":"invalid_credentials","message":"Utilizador ou palavra-passe inválidos."}})"));
  EXPECT_EQ(r["save"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["prefs"], json::parse(R"({"ok":null})"));
  EXPECT_TRUE(r["prefsBad"].contains("err")) << r["prefsBad"];
  EXPECT_EQ(r["test"], json::parse(R"({"ok":{"ok":true}})"));
  EXPECT_EQ(r["after"], json::parse(R"({"ok":{"configured":true,"username":"ana.sequeira","fetchUnread":true}})"));
  EXPECT_EQ(r["clear"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["cleared"], json::parse(R"({"ok":{"configured":false,"username":null,"fetchUnread":true}})"));
  EXPECT_EQ(r["testNone"],
            json::parse(R"({"ok":{"ok":false,"code":"not_configured","message":"ZAVUZU credentials are not configured"}})"));

  // The good login reached the portal with the stored password, and nothing else carried it.
  int good_posts = 0;
  for (const auto& req : portal.requests())
    if (req.method == "POST" && req.form.size() == 9 && req.form[6].second == "s3gredo") ++good_posts;
  EXPECT_EQ(good_posts, 1);
  EXPECT_EQ(out.log.find("s3gredo"), std::string::npos);
}

}  // namespace
