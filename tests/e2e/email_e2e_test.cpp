// The e-mail store commands end to end: the development build under Xvfb, called from its page,
// with a cache the test fills between two runs and the secret store in a session keyring of this
// test's own (the application inherits it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "src/email/cache.h"
#include "src/email/parse.h"
#include "src/email/secrets.h"
#include "src/email/sync.h"
#include "tests/e2e/harness.h"
#include "tests/support/fixture_file.h"
#include "tests/support/session_keyring.h"

namespace {

using nlohmann::json;
namespace cache = email::cache;

// A fixture that cannot be read becomes an empty text and raises no error here. The checks on the
// subject and the attachment name are what would then fail.
std::string fixture(const std::string& name) { return test_support::read_fixture("mail/" + name).value_or(""); }

// Two runs of the application share one session directory. The first finds no mailbox and creates
// the cache file; the test then fills that file and the keyring, and the second run must show
// exactly what was put there.
TEST(EmailEndToEnd, ListReadAndClassifyFromThePage) {
  e2e::Session session;
  // Process id and time make the name differ between runs, so secrets saved under it do not meet
  // those of another run. It is made of letters, digits and hyphens, and can therefore be pasted
  // into the script and the expected JSON without escaping.
  const std::string account = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));

  // First run: nothing connected yet.
  e2e::Options first;
  first.script = R"(
    results.accounts = await call('email_list_accounts', {});
    results.notFound = await call('email_sync_due', { accountId: 'nobody' });
    results.badFolder = await call('email_list_messages', { accountId: 'a', folder: 3 });
    results.badOrdinal = await call('email_read_attachment', { accountId: 'a', providerMessageId: 'p', ordinal: 1.5 });
    results.unbound = await call('email_sync', { accountId: 'a' });
  )";
  auto out = session.run(first);
  ASSERT_TRUE(out.reported) << out.log;
  // Refers to out.results, and out is assigned again for the second run. From then on this name
  // would show the second report, so the first one has to be checked before that.
  const json& r1 = out.results;
  EXPECT_EQ(r1["accounts"], json::parse(R"({"ok":[]})"));
  EXPECT_EQ(r1["notFound"], json::parse(R"({"err":"mailbox not found"})"));
  ASSERT_TRUE(r1["badFolder"].contains("err")) << r1["badFolder"];
  // The folder is the number 3 where a text is expected. The mailbox "a" does not exist either,
  // yet the error is about the argument, so arguments are checked before the mailbox is looked up.
  // The rest of the text is left open.
  EXPECT_EQ(r1["badFolder"]["err"].get<std::string>().rfind("invalid args `folder` for command `email_list_messages`: ", 0), 0u);
  ASSERT_TRUE(r1["badOrdinal"].contains("err")) << r1["badOrdinal"];
  // 1.5 is a number but not a whole one, and it is refused rather than rounded.
  EXPECT_EQ(r1["badOrdinal"]["err"].get<std::string>().rfind("invalid args `ordinal` for command `email_read_attachment`: ", 0), 0u);
  EXPECT_EQ(r1["unbound"], json::parse(R"({"err":"mailbox not found"})"));

  const auto path = session.app_data() / "email.sqlite";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the first cache command creates the file";
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for others, since the file holds mail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Between the runs: a connected mailbox with two cached messages and its secret.
  {
    // Lives in its own block, so the test's handle is gone before the application opens the same
    // file in the second run.
    auto db = cache::open(path.string());
    ASSERT_TRUE(db.ok()) << db.error();
    // The date comes back to the page as syncSince, and the folder stored next comes back in
    // folderIds.
    ASSERT_TRUE(cache::insert_account(*db, account, "imap", "ana@escritorio.example.pt", std::string("2024-01-05")).ok());
    ASSERT_TRUE(cache::replace_account_folders(*db, account, {"INBOX"}).ok());
    for (const auto& [pmid, file] : std::vector<std::pair<std::string, std::string>>{
             {"101", "alternative-in-mixed.eml"}, {"102", "qp-latin1.eml"}}) {
      const std::string raw = fixture(file);
      auto parsed = email::parse::parse_message(raw);
      ASSERT_TRUE(parsed.ok());
      // The raw text is stored along with the parsed fields, which lets the message be returned
      // byte for byte later on.
      ASSERT_TRUE(email::sync::store_parsed(*db, account, pmid, "INBOX", *parsed, raw).ok());
    }
  }
  // The settings check below expects this user name and host. insert_account was given neither, so
  // they have to come from the secret store.
  ASSERT_TRUE(email::secrets::save(account, email::secrets::ImapSecret{"ana", "pw-e2e-secret", "imap.example.pt"}).ok());

  e2e::Options second;
  second.script = R"(
    const id = ')" + account + R"(';
    results.accounts = await call('email_list_accounts', {});
    results.due = await call('email_sync_due', { accountId: id });
    results.settings = await call('email_mailbox_settings', { accountId: id });
    results.list = await call('email_list_messages', { accountId: id });
    results.listNull = await call('email_list_messages', { accountId: id, folder: null });
    results.message = await call('email_get_message', { accountId: id, providerMessageId: '102' });
    results.attachments = await call('email_list_attachments', { accountId: id, providerMessageId: '101' });
    results.bytes = await call('email_read_attachment', { accountId: id, providerMessageId: '101', ordinal: 0 });
    results.noBytes = await call('email_read_attachment', { accountId: id, providerMessageId: '101', ordinal: -1 });
    results.put = await call('email_put_classification', { accountId: id, contentKey: 'k', snapshotKey: 's', resultJson: '{"case":"123/24"}' });
    results.get = await call('email_get_classification', { accountId: id, contentKey: 'k' });
    results.mark = await call('email_mark_ingested', { accountId: id, providerMessageId: '102' });
    results.ingested = await call('email_is_ingested', { accountId: id, providerMessageId: '102' });
    results.suggest = await call('email_put_suggestions', { accountId: id, providerMessageId: '101', suggestions: [['c1', 'same sender']] });
    results.suggestBad = await call('email_put_suggestions', { accountId: id, providerMessageId: '101', suggestions: [{ caseId: 'c1' }] });
    results.suggestions = await call('email_list_suggestions', { accountId: id });
    results.interval = await call('email_set_interval', { accountId: id, seconds: 299 });
    results.disconnect = await call('email_disconnect', { accountId: id });
    results.after = await call('email_list_accounts', {});
    // Member order as the page sees it (the report is re-read here as sorted JSON).
    results.keys = {
      account: Object.keys(results.accounts.ok[0]),
      settings: Object.keys(results.settings.ok),
      summary: Object.keys(results.list.ok[0]),
      detail: Object.keys(results.message.ok),
      attachment: Object.keys(results.attachments.ok[0]),
      suggestion: Object.keys(results.suggestions.ok[0]),
    };
  )";
  // Starts the application anew on the same directories, so everything it lists was read from disk
  // or from the keyring.
  out = session.run(second);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  ASSERT_TRUE(r["accounts"].contains("ok")) << r["accounts"];
  // The interval of 300, the null sync time, the status and the running flag were never set by the
  // test; they are the values a new mailbox starts with.
  EXPECT_EQ(r["accounts"]["ok"], json::parse(R"([{"id":")" + account +
                                             R"(","provider":"imap","address":"ana@escritorio.example.pt","intervalSecs":300,"lastSyncAt":null,"status":"ok","running":false}])"));
  // The mailbox has never been synchronised, as lastSyncAt is null, and such a mailbox counts as
  // due at once.
  EXPECT_EQ(r["due"], json::parse(R"({"ok":true})"));
  EXPECT_EQ(r["settings"]["ok"],
            json::parse(R"({"address":"ana@escritorio.example.pt","provider":"imap","host":"imap.example.pt","username":"ana","syncSince":"2024-01-05","folderIds":["INBOX"]})"));
  ASSERT_EQ(r["list"]["ok"].size(), 2u);
  EXPECT_EQ(r["list"]["ok"][0]["providerMessageId"], "101");  // newer sent date first
  // A null folder and an absent one mean the same: no restriction to a folder.
  EXPECT_EQ(r["list"], r["listNull"]);
  EXPECT_EQ(r["message"]["ok"]["subject"], "Notifica\u00e7\u00e3o do processo 123/24");
  // Compared with the file's own bytes, so the stored message must not have been changed by
  // decoding or by new line endings.
  EXPECT_EQ(r["message"]["ok"]["rawBase64"], cache::base64(fixture("qp-latin1.eml")));
  EXPECT_EQ(r["attachments"]["ok"][0]["filename"], "relat\u00f3rio mar\u00e7o.pdf");
  EXPECT_EQ(r["bytes"]["ok"], cache::base64("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"));
  // -1 is a whole number and passes the argument check that 1.5 fails. It matches no attachment,
  // and the answer is null and not an error.
  EXPECT_EQ(r["noBytes"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["put"], json::parse(R"({"ok":null})"));
  // The classification is kept as text and returned as text: the page gets a string with JSON in
  // it and has to parse it itself.
  EXPECT_EQ(r["get"], json::parse(R"({"ok":"{\"case\":\"123/24\"}"})"));
  EXPECT_EQ(r["ingested"], json::parse(R"({"ok":true})"));
  EXPECT_EQ(r["suggest"], json::parse(R"({"ok":null})"));
  // A suggestion is a pair of case id and reason. The object form is refused when the arguments
  // are read.
  EXPECT_TRUE(r["suggestBad"].contains("err")) << r["suggestBad"];
  // The refused call named the same message, so the one entry left shows that it neither removed
  // nor replaced what was stored before.
  EXPECT_EQ(r["suggestions"]["ok"], json::parse(R"([{"providerMessageId":"101","caseId":"c1","reason":"same sender"}])"));
  // json sorts the members of an object by name but keeps the order of an array, so the order is
  // compared through these lists of names.
  EXPECT_EQ(r["keys"], json::parse(R"({
    "account": ["id","provider","address","intervalSecs","lastSyncAt","status","running"],
    "settings": ["address","provider","host","username","syncSince","folderIds"],
    "summary": ["providerMessageId","folder","messageId","sender","sentAt","subject"],
    "detail": ["providerMessageId","folder","messageId","sender","recipients","sentAt","subject","bodyText","bodyHtml",
               "inReplyTo","referencesHeader","rawBase64"],
    "attachment": ["ordinal","filename","mimeType","disposition","contentId","sha256","sizeBytes"],
    "suggestion": ["providerMessageId","caseId","reason"]})"));
  // One second under the limit, which is also the interval a new mailbox starts with.
  EXPECT_EQ(r["interval"], json::parse(R"({"err":"interval must be at least 300 seconds"})"));
  EXPECT_EQ(r["disconnect"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["after"], json::parse(R"({"ok":[]})"));
  // Two layers: the call itself succeeds, and the optional inside it is empty. Disconnecting must
  // clear the keyring as well as the cache, and the test sees the same keyring as the application.
  EXPECT_FALSE(email::secrets::load(account)->has_value());
  // The second run has read the secret to answer the settings call, so its log is the one in which
  // the password could have appeared.
  EXPECT_EQ(out.log.find("pw-e2e-secret"), std::string::npos);
}

}  // namespace
