// An IMAP mailbox from the page of the real application against a dovecot on loopback, which the
// application trusts only through the test CA compiled into test builds: probe, commit, synchronise
// with its events, read the cached mail, change the folder choice, synchronise again, test and
// disconnect; and a mailbox whose server expunges one message and moves one between the two
// selected folders, listed from the page as the server has it after the next run.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/compiler_bugs.h"
#include "src/email/secrets.h"
#include "tests/e2e/harness.h"
#include "tests/email/dovecot_fixture.h"
#include "tests/email/mailbox_test_support.h"
#include "tests/support/session_keyring.h"

namespace {

using nlohmann::json;

// Both values are pasted into single-quoted JavaScript strings below, so they must not contain
// quotes or backslashes.
const std::string kUser = "marta@escritorio.example.pt";
const std::string kPassword = "p4ss-marta-e2e";

TEST(MailboxEndToEnd, ImapMailboxFromProbeToDisconnect) {
  test_support::Dovecot server({{kUser, kPassword, {"Tribunal", "Junk"}}});
  // The message ids differ, so the three count as separate mails. The base64 text handed to each
  // is what email_read_attachment must give back later.
  for (int i = 0; i < 3; ++i) {
    // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
    QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
    server.deliver(kUser, "", test_support::mail("Citação " + std::to_string(i), "c" + std::to_string(i) + "@e2e",
                                                 1700000000 + i, "JVBERi0xLjQKJSVFT0YK"));
    QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  }
  // The fourth mail lies outside INBOX, so it must stay out of the first synchronisation and
  // appear only after the folder choice changes.
  server.deliver(kUser, "Tribunal", test_support::mail("Despacho", "d@e2e"));

  e2e::Session session;
  e2e::Options first;
  first.timeout_seconds = 120;
  // The listener is registered before the first synchronisation so that its "started" event is not
  // missed. The second commit passes the account id with an empty host and password and must still
  // succeed, as must the synchronisation after it. The folder list is fetched before that commit
  // and so shows the old choice. The short sleep lets late events arrive before they are copied.
  first.script = R"(
    const host = ')" + server.host_text() + R"(';
    const user = ')" + kUser + R"(';
    const events = [];
    await window.quendra.listen('email-sync', (e) => events.push(e.payload));
    results.probe = await call('email_probe_imap', { address: user, host, username: user, password: ')" + kPassword + R"(' });
    results.badCommit = await call('email_commit_mailbox', { provider: 'imap', address: user, host, username: user,
      password: 'x', syncSince: null, folderIds: ['  '] });
    results.commit = await call('email_commit_mailbox', { accountId: null, provider: 'imap', address: user, host,
      username: user, password: ')" + kPassword + R"(', syncSince: null, folderIds: ['INBOX'] });
    const id = results.commit.ok.id;
    results.sync = await call('email_sync', { accountId: id });
    results.accounts = await call('email_list_accounts', {});
    results.messages = await call('email_list_messages', { accountId: id, folder: 'INBOX' });
    const first = results.messages.ok[0].providerMessageId;
    results.message = await call('email_get_message', { accountId: id, providerMessageId: first });
    results.attachments = await call('email_list_attachments', { accountId: id, providerMessageId: first });
    results.bytes = await call('email_read_attachment', { accountId: id, providerMessageId: first, ordinal: 0 });
    results.folders = await call('email_list_mailbox_folders', { accountId: id });
    results.recommit = await call('email_commit_mailbox', { accountId: id, provider: 'imap', address: user, host: '',
      username: user, password: '', syncSince: null, folderIds: ['INBOX', 'Tribunal'] });
    results.sync2 = await call('email_sync', { accountId: id });
    results.all = await call('email_list_messages', { accountId: id });
    results.test = await call('email_test_mailbox', { accountId: id });
    results.settings = await call('email_mailbox_settings', { accountId: id });
    await sleep(200);
    results.events = events.map((e) => [e.kind, e.message]);
    results.disconnect = await call('email_disconnect', { accountId: id });
    results.after = await call('email_list_accounts', {});
    results.id = id;
  )";
  auto out = session.run(first);
  // Without a report the results are null, so the application's log is the useful thing to print.
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  // call() turns a rejection into {err: ...}, so this member exists even when the probe fails. The
  // commit below is asserted for a stronger reason: without its id the script throws and the later
  // members are never set.
  ASSERT_TRUE(r["probe"].contains("ok")) << r["probe"];
  EXPECT_EQ(r["probe"]["ok"].size(), 3u);  // INBOX, Tribunal, Junk
  // This commit has a bad password as well as a blank folder id; the error must be the one about
  // folders.
  EXPECT_EQ(r["badCommit"], json::parse(R"({"err":"choose at least one folder"})"));
  ASSERT_TRUE(r["commit"].contains("ok")) << r["commit"];
  EXPECT_EQ(r["sync"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["accounts"]["ok"][0]["status"], "ok");
  EXPECT_TRUE(r["accounts"]["ok"][0]["lastSyncAt"].is_number());
  // Only INBOX was committed at this point, so the mail in Tribunal is not counted.
  ASSERT_EQ(r["messages"]["ok"].size(), 3u);
  // rfind with position 0 is a prefix test. Subjects run from "Citação 0" to "Citação 2", so the
  // check does not depend on which message is listed first.
  EXPECT_EQ(r["message"]["ok"]["subject"].get<std::string>().rfind("Citação", 0), 0u);
  EXPECT_EQ(r["attachments"]["ok"][0]["filename"], "peca.pdf");
  EXPECT_EQ(r["bytes"]["ok"], "JVBERi0xLjQKJSVFT0YK");
  // Collecting into a map makes the comparison independent of the order in which folders are
  // listed.
  std::map<std::string, bool> checked;
  for (const auto& f : r["folders"]["ok"]["folders"]) checked[f["id"]] = f["checked"];
  EXPECT_EQ(checked, (std::map<std::string, bool>{{"INBOX", true}, {"Tribunal", false}, {"Junk", false}}));
  ASSERT_TRUE(r["recommit"].contains("ok")) << r["recommit"];
  EXPECT_EQ(r["sync2"], json::parse(R"({"ok":null})"));
  // Three from INBOX plus one from Tribunal; more than four would mean that the second
  // synchronisation stored INBOX mails twice.
  EXPECT_EQ(r["all"]["ok"].size(), 4u) << "only the new folder's message came";
  EXPECT_EQ(r["test"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["settings"]["ok"]["folderIds"], json::parse(R"(["INBOX","Tribunal"])"));
  // Two synchronisations give two started/finished pairs. Probe, commits and the connection test
  // must add no events of their own.
  EXPECT_EQ(r["events"], json::parse(R"([["started",null],["finished",null],["started",null],["finished",null]])"));
  EXPECT_EQ(r["disconnect"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["after"], json::parse(R"({"ok":[]})"));
  // This looks the secret up from the test process, so it checks the store itself and not just the
  // application's answer to disconnect.
  EXPECT_FALSE(email::secrets::load(r["id"].get<std::string>())->has_value());
  EXPECT_EQ(out.log.find(kPassword), std::string::npos);
  // Nothing was marked seen on the server.
  for (const std::string& file : server.message_files(kUser, "")) {
    // Maildir file names carry their flags after ":2,", and S means seen: a name ending in ":2,FS"
    // would fail. Searching from that point on ignores a capital S earlier in the name, and a name
    // without the suffix has no flags at all.
    const auto flags = file.find(":2,");
    EXPECT_TRUE(flags == std::string::npos || file.find('S', flags) == std::string::npos) << file;
  }
}

TEST(MailboxEndToEnd, ExpungedAndMovedMailIsListedAsTheServerHasIt) {
  test_support::Dovecot server({{kUser, kPassword, {"Tribunal"}}});
  server.deliver(kUser, "", test_support::mail("Fica", "fica@e2e", 1700000000));
  server.deliver(kUser, "", test_support::mail("Apagada", "apagada@e2e", 1700000001));
  server.deliver(kUser, "", test_support::mail("Movida", "movida@e2e", 1700000002));
  server.deliver(kUser, "Tribunal", test_support::mail("Despacho", "despacho@e2e", 1700000003));

  e2e::Session session;
  e2e::Options options;
  options.timeout_seconds = 120;
  // Between the page's two runs the server deletes one message and moves another.
  options.routes = [&server](httplib::Server& pages) {
    pages.Post("/change-mailbox", [&server](const httplib::Request&, httplib::Response& res) {
      server.expunge(kUser, "", "Message-ID: <apagada@e2e>");
      server.move(kUser, "", "Tribunal", "Message-ID: <movida@e2e>");
      res.set_content("ok", "text/plain");
    });
  };
  options.script = R"(
    const listing = async (id) => {
      const all = await call('email_list_messages', { accountId: id });
      return all.ok ? all.ok.map((m) => [m.subject, m.folder]).sort() : all;
    };
    const commit = await call('email_commit_mailbox', { accountId: null, provider: 'imap', address: ')" + kUser +
                   R"(', host: ')" + server.host_text() + R"(', username: ')" + kUser + R"(', password: ')" +
                   kPassword + R"(', syncSince: null, folderIds: ['INBOX', 'Tribunal'] });
    const id = commit.ok.id;
    results.sync = await call('email_sync', { accountId: id });
    results.before = await listing(id);
    const inbox = await call('email_list_messages', { accountId: id, folder: 'INBOX' });
    const gone = inbox.ok.find((m) => m.subject === 'Apagada').providerMessageId;
    await fetch('/change-mailbox', { method: 'POST' });
    results.sync2 = await call('email_sync', { accountId: id });
    results.after = await listing(id);
    results.inbox = (await call('email_list_messages', { accountId: id, folder: 'INBOX' })).ok.map((m) => m.subject);
    results.tribunal = (await call('email_list_messages', { accountId: id, folder: 'Tribunal' })).ok.map((m) => m.subject).sort();
    results.goneById = (await call('email_get_message', { accountId: id, providerMessageId: gone })).ok.subject;
    results.disconnect = await call('email_disconnect', { accountId: id });
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  EXPECT_EQ(r["sync"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["before"], json::parse(R"([["Apagada","INBOX"],["Despacho","Tribunal"],["Fica","INBOX"],["Movida","INBOX"]])"));
  EXPECT_EQ(r["sync2"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["after"], json::parse(R"([["Despacho","Tribunal"],["Fica","INBOX"],["Movida","Tribunal"]])"));
  EXPECT_EQ(r["inbox"], json::parse(R"(["Fica"])"));
  EXPECT_EQ(r["tribunal"], json::parse(R"(["Despacho","Movida"])"));
  EXPECT_EQ(r["goneById"], "Apagada") << "a message the server removed stays readable by its id";
  EXPECT_EQ(r["disconnect"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(out.log.find(kPassword), std::string::npos);
}

}  // namespace
