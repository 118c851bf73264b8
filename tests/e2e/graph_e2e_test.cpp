// A Microsoft 365 mailbox end to end from the page of the real window: the sign-in opens the
// default browser of a throw-away home (a stand-in registered as its https handler) on the fake
// identity platform, and the mailbox is committed, synchronised, read, tested and disconnected
// against the fake Graph.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "src/email/secrets.h"
#include "tests/e2e/harness.h"
#include "tests/support/fake_microsoft.h"
#include "tests/support/session_keyring.h"
#include "tests/support/test_ca.h"

namespace {

using nlohmann::json;

// Builds a whole mail with CRLF line ends and the blank line that parts headers from body. `n`
// goes into subject, Message-ID and body, so `mail("2", …)` must come back with subject `Processo
// 2` and body `Segue o requerimento 2.` The date is given again, in another format, to
// `add_message`, and callers keep the two equal.
std::string mail(const std::string& n, const std::string& date) {
  return "From: Rui Costa <rui@cliente.pt>\r\nTo: ana.silva@firma.pt\r\nSubject: Processo " + n +
         "\r\nMessage-ID: <" + n + "@cliente.pt>\r\nDate: " + date + "\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nSegue o requerimento " + n + ".\r\n";
}

/// Registers the stand-in browser as the default handler of https addresses in `home`.
void register_browser(const std::filesystem::path& home) {
  // Everything is written below the given home, so the machine's own browser setting is left
  // alone. It has to be called before the application starts a sign-in.
  const auto apps = home / ".local/share/applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home / ".config");
  // `%u` hands the sign-in address to the browser as a single argument. `NoDisplay` keeps the
  // entry out of menus without affecting its role as a handler.
  std::ofstream(apps / "quendra-fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Navegador de teste\nExec=" << QUENDRA_BINARY_DIR
      << "/tests/quendra_fake_browser %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
  std::ofstream(home / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=quendra-fake-browser.desktop\n"
         "x-scheme-handler/http=quendra-fake-browser.desktop\n";
}

// The script is one chain: sign-in gives a pending id and folders, the commit turns them into an
// account, and the later calls use that account's id. `fake` is declared before the session, so it
// is destroyed after it and can answer for as long as the session exists.
TEST(GraphEndToEnd, SignInCommitSyncReadTestDisconnect) {
  test_support::FakeMicrosoft fake;
  fake.add_folder("AAMkINBOX", "Caixa de Entrada", "", "inbox");
  fake.add_folder("AAMkJUNK", "Lixo Eletrónico", "", "junkemail");
  // The third argument is the parent's id, which makes this a subfolder of the inbox, expected
  // later as `Caixa de Entrada/Processos`.
  fake.add_folder("AAMkCASES", "Processos", "AAMkINBOX");
  fake.add_message("AAMkINBOX", "AAMkAGI1=", "2024-05-14T09:00:00Z", mail("1", "Tue, 14 May 2024 09:00:00 +0000"));
  fake.add_message("AAMkCASES", "AAMkAGI2=", "2024-05-15T10:30:00Z", mail("2", "Wed, 15 May 2024 10:30:00 +0000"));
  // This message is the newest and falls after the `syncSince` date, so only the folder choice can
  // keep it out of the list.
  fake.add_message("AAMkJUNK", "AAMkAGJ9=", "2024-05-15T11:00:00Z", mail("spam", "Wed, 15 May 2024 11:00:00 +0000"));

  e2e::Session session;
  register_browser(session.home());
  e2e::Options options;
  // The environment is handed over when the process starts, so these addresses must be set before
  // `run`.
  options.env["QUENDRA_TEST_MS_LOGIN_BASE"] = fake.login_base();
  options.env["QUENDRA_TEST_MS_GRAPH_BASE"] = fake.graph_base();
  options.env["QUENDRA_FAKE_BROWSER_CA"] = test_support::test_ca_file();
  options.env["QUENDRA_FAKE_BROWSER_LOG"] = (session.root() / "browser.log").string();
  // The listener is registered before the sync so that `started` cannot be missed, and the final
  // sleep leaves time for late events. A null `accountId` goes with a new mailbox. Accounts are
  // listed after the sync, when `lastSyncAt` should be filled, and again after disconnecting.
  options.script = R"(
    const events = [];
    await quendra.listen('email-sync', (e) => events.push(e.payload.kind));
    results.begun = await call('email_begin_graph', {});
    const p = results.begun.ok;
    results.commit = await call('email_commit_mailbox', { accountId: null, pendingId: p.pendingId, provider: 'graph',
      address: p.address, host: '', username: '', password: '', syncSince: '2024-01-01',
      folderIds: p.folders.filter((f) => f.checked).map((f) => f.id) });
    const id = results.commit.ok.id;
    results.sync = await call('email_sync', { accountId: id });
    results.list = await call('email_list_messages', { accountId: id });
    results.message = await call('email_get_message', { accountId: id, providerMessageId: 'AAMkAGI2=' });
    results.folders = await call('email_list_mailbox_folders', { accountId: id });
    results.test = await call('email_test_mailbox', { accountId: id });
    results.accounts = await call('email_list_accounts', {});
    results.settings = await call('email_mailbox_settings', { accountId: id });
    results.disconnect = await call('email_disconnect', { accountId: id });
    results.after = await call('email_list_accounts', {});
    await sleep(100);
    results.events = events;
  )";
  auto out = session.run(options);
  ASSERT_TRUE(out.reported) << out.log;
  const json& r = out.results;
  // `begun` is stored before the script reads its fields, so a failed sign-in is reported here
  // with its own error even if the script then throws.
  ASSERT_TRUE(r["begun"].contains("ok")) << r["begun"] << out.log;
  EXPECT_EQ(r["begun"]["ok"]["address"], "ana.silva@firma.pt");
  // The junk folder is offered but not ticked. As the script commits just the ticked ids, this
  // default decides what is synchronised.
  EXPECT_EQ(r["begun"]["ok"]["folders"],
            json::parse(R"([{"checked":true,"id":"AAMkINBOX","name":"Caixa de Entrada"},{"checked":false,"id":"AAMkJUNK","name":"Lixo Eletrónico"},)"
                        R"({"checked":true,"id":"AAMkCASES","name":"Caixa de Entrada/Processos"}])"));
  ASSERT_TRUE(r["commit"].contains("ok")) << r["commit"];
  EXPECT_EQ(r["commit"]["ok"]["provider"], "graph");
  EXPECT_EQ(r["sync"], json::parse(R"({"ok":null})"));
  ASSERT_TRUE(r["list"].contains("ok")) << r["list"];
  // Two of the three messages: the junk one is left out.
  ASSERT_EQ(r["list"]["ok"].size(), 2u) << r["list"];
  // Newest first: the message of 15 May comes before that of 14 May, although it was added second.
  EXPECT_EQ(r["list"]["ok"][0]["providerMessageId"], "AAMkAGI2=");
  EXPECT_EQ(r["list"]["ok"][0]["folder"], "Caixa de Entrada/Processos");
  EXPECT_EQ(r["list"]["ok"][1]["folder"], "Caixa de Entrada");
  EXPECT_EQ(r["message"]["ok"]["subject"], "Processo 2");
  EXPECT_EQ(r["message"]["ok"]["bodyText"], "Segue o requerimento 2.\r\n");
  // Asked again after the commit, the junk folder is still listed and unticked.
  EXPECT_EQ(r["folders"]["ok"]["folders"][1], json::parse(R"({"checked":false,"id":"AAMkJUNK","name":"Lixo Eletrónico"})"));
  EXPECT_EQ(r["folders"]["ok"]["syncSince"], "2024-01-01");
  EXPECT_EQ(r["test"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["accounts"]["ok"][0]["status"], "ok");
  EXPECT_FALSE(r["accounts"]["ok"][0]["lastSyncAt"].is_null());
  EXPECT_EQ(r["settings"]["ok"]["host"], "");
  EXPECT_EQ(r["disconnect"], json::parse(R"({"ok":null})"));
  EXPECT_EQ(r["after"], json::parse(R"({"ok":[]})"));
  // Exactly one pair: the single sync emits both, and the test and disconnect steps add none.
  EXPECT_EQ(r["events"], json::parse(R"(["started","finished"])"));

  // The browser was opened once, on the authorize address; the junk folder was never read.
  std::ifstream log(session.root() / "browser.log");
  std::string opened;
  std::getline(log, opened);
  // `rfind` with start position 0 can match only at the beginning, so this is a prefix test; the
  // query values after `client_id=` are left open.
  EXPECT_EQ(opened.rfind(fake.login_base() + "/common/oauth2/v2.0/authorize?client_id=", 0), 0u) << opened;
  EXPECT_EQ(fake.count("/v1.0/me/mailFolders/AAMkJUNK/messages"), 0u);
  // No token reached the page, the log or the browser.
  const std::string access = fake.access_token(), refresh = fake.refresh_token();
  // `raw_results` is the report before parsing, so a token in any field would be found. An empty
  // token would be found at position 0 and fail the test, so the check cannot pass for lack of a
  // token.
  for (const std::string& text : {out.raw_results, out.log, opened}) {
    EXPECT_EQ(text.find(access), std::string::npos);
    EXPECT_EQ(text.find(refresh), std::string::npos);
  }
}

}  // namespace
