// The storing step of a synchronisation and the email-sync event, on a real SQLite file.

#include "src/email/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "framework/app_handle.h"
#include "tests/email/cache_file_fixture.h"
#include "tests/support/fixture_file.h"

namespace {

namespace cache = email::cache;
namespace sync = email::sync;

// Stores mails read from fixture files in a real SQLite file and reads the rows back through the
// cache functions. SetUp opens the file, and the helpers build the items a provider run would hand
// over: parsed mails and removals. The tests pass them to the storing functions, which write
// messages first and folder cursors or states last, so a run that stops early is simply fetched
// again. Repeats, removals and messages that come back under a new id are covered because such a
// repeated run produces them. The event test at the end needs no database.
class SyncTest : public email_test::CacheFileTest {
 protected:
  void SetUp() override { open_cache("quendra-sync", "email.sqlite"); }

  // An unreadable file gives an empty string instead of a failure here, so a mistyped name shows
  // up later, in the parse or in a compared field.
  static std::string fixture(const std::string& name) {
    return test_support::read_fixture("mail/" + name).value_or("");
  }
  // The id is chosen by the caller and is independent of the Message-ID inside the file, so one
  // file under two ids makes two copies of the same message. The parse result is dereferenced
  // unchecked: the fixture has to parse.
  static email::graph::FetchedMail fetched(const std::string& pmid, const std::string& file) {
    email::graph::FetchedMail item;
    item.provider_message_id = pmid;
    item.folder = "Inbox";
    item.raw = fixture(file);
    item.parsed = *email::parse::parse_message(item.raw);
    return item;
  }
  // Carries no folder, raw text or parsed fields, so storing it has to depend on the id and the
  // flag alone.
  static email::graph::FetchedMail removal(const std::string& pmid) {
    email::graph::FetchedMail item;
    item.provider_message_id = pmid;
    item.removed = true;
    return item;
  }
};

TEST_F(SyncTest, StoredMessageCarriesTheParsedFieldsAndNumberedAttachments) {
  auto item = fetched("m1", "alternative-in-mixed.eml");
  // The copy differs from the first attachment in its file name alone, so the ordinals 0 and 1
  // expected below can come from nothing but the position in the list. Pushing an element of the
  // same vector is well defined even when the vector grows.
  item.parsed.attachments.push_back(item.parsed.attachments[0]);
  item.parsed.attachments.back().filename = "second.pdf";
  ASSERT_TRUE(sync::store_parsed(db(), "acc", "m1", "Inbox", item.parsed, item.raw).ok());
  // The first star opens the result, the second the optional row; a missing message would make the
  // second one invalid.
  auto m = **cache::get_message(db(), "acc", "m1");
  EXPECT_EQ(m.sender, "geral@silva.example.pt");
  EXPECT_EQ(m.subject, "Relatorio mensal");
  // The sender's own offset is kept, not converted to UTC.
  EXPECT_EQ(m.sent_at, std::optional<std::string>("2024-03-06T18:45:10+05:30"));
  EXPECT_EQ(m.raw, item.raw);
  auto attachments = *cache::list_attachments(db(), "acc", "m1");
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].ordinal, 0);
  EXPECT_EQ(attachments[1].ordinal, 1);
  EXPECT_EQ(attachments[1].filename, "second.pdf");
  EXPECT_EQ(attachments[0].size_bytes, 45);

  // Stored again without attachments: the earlier rows go.
  auto plain = fetched("m1", "qp-latin1.eml");
  ASSERT_TRUE(sync::store_parsed(db(), "acc", "m1", "Inbox", plain.parsed, plain.raw).ok());
  EXPECT_TRUE(cache::list_attachments(db(), "acc", "m1")->empty());
}

TEST_F(SyncTest, GraphRunStoresRemovalsMessagesThenCursors) {
  // A run that brought nothing is a success, not an error.
  ASSERT_TRUE(sync::store_graph(db(), "acc", {}, {}).ok());
  ASSERT_TRUE(sync::store_graph(db(), "acc", {fetched("gone", "qp-latin1.eml")}, {}).ok());
  // Written by hand, so that the removal below has an attachment row it could wrongly delete.
  ASSERT_TRUE(cache::replace_attachments(db(), "acc", "gone", {{0, "f", "t/x", {}, {}, "h", "b"}}).ok());
  // The numbers 7, 70 and 3 are there to show that saving a Graph cursor leaves the other fields
  // of the folder row alone.
  ASSERT_TRUE(cache::save_folder_state(db(), "acc", "f-inbox", {7, 70, 3, std::string("old-cursor")}).ok());

  // The removal of an id that was never stored comes first: if it counted as a failure, neither
  // the real removal nor the new mail would be reached.
  const std::vector<email::graph::FetchedMail> items = {removal("not-stored"), removal("gone"),
                                                        fetched("new", "base64-utf8.eml")};
  ASSERT_TRUE(sync::store_graph(db(), "acc", items, {{"f-inbox", ""}, {"f-new", "delta-1"}}).ok());

  // Two messages are in the file but one is listed: the removed one is hidden from the list, while
  // a read by id still finds it.
  EXPECT_EQ(cache::list_messages(db(), "acc", std::nullopt)->size(), 1u);
  auto gone = **cache::get_message(db(), "acc", "gone");
  EXPECT_EQ(gone.subject, "Notifica\u00e7\u00e3o do processo 123/24");  // kept whole
  EXPECT_EQ(cache::list_attachments(db(), "acc", "gone")->size(), 1u);
  EXPECT_EQ(*cache::folder_state(db(), "acc", "f-inbox"), (cache::FolderState{7, 70, 3, std::nullopt}));
  // A folder without a row gets one from its cursor alone, with the highest UID at 0 and the other
  // fields unset.
  EXPECT_EQ(*cache::folder_state(db(), "acc", "f-new"),
            (cache::FolderState{std::nullopt, 0, std::nullopt, std::string("delta-1")}));

  auto cursors = sync::graph_cursors(db(), "acc");
  ASSERT_TRUE(cursors.ok());
  ASSERT_EQ(cursors->size(), 2u);
  // Both folders are returned, also the one whose cursor is unset, so a caller has to expect an
  // entry without a value.
  for (const auto& [path, cursor] : *cursors) {
    EXPECT_EQ(cursor, path == "f-new" ? std::optional<std::string>("delta-1") : std::nullopt) << path;
  }
  EXPECT_TRUE(sync::graph_cursors(db(), "other")->empty());
}

TEST_F(SyncTest, AFailureStopsTheRunBeforeAnyCursorMoves) {
  // The third item cannot be written: a trigger refuses its row.
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_held BEFORE INSERT ON messages WHEN NEW.provider_message_id = 'held' "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END").ok());
  // The refused item stands in the middle, so the test can tell what was written before the
  // failure from what was never reached.
  const std::vector<email::graph::FetchedMail> items = {fetched("one", "base64-utf8.eml"),
                                                        fetched("two", "group-to.eml"),
                                                        fetched("held", "several-ids.eml"),
                                                        fetched("four", "missing-from.eml"),
                                                        fetched("five", "related-image.eml")};
  auto r = sync::store_graph(db(), "acc", items, {{"f", "cursor"}});
  ASSERT_FALSE(r.ok());
  // The trigger's text arrives unchanged, with nothing put before it.
  EXPECT_EQ(r.error(), "disk says no");
  // The run is not one transaction: rows written before the failure stay. That does no harm, since
  // storing the same id again refreshes its row.
  EXPECT_TRUE(cache::get_message(db(), "acc", "one")->has_value());
  EXPECT_TRUE(cache::get_message(db(), "acc", "two")->has_value());
  EXPECT_FALSE(cache::get_message(db(), "acc", "four")->has_value());
  EXPECT_FALSE(cache::get_message(db(), "acc", "five")->has_value());
  // With no cursor saved, the next run starts from the old position and meets the failed item
  // again.
  EXPECT_TRUE(sync::graph_cursors(db(), "acc")->empty());
}

TEST_F(SyncTest, AMessageStoredAgainUnderItsIdIsRefreshedWhileACopyOfItWaitsVanished) {
  // Two copies of one message (same Message-ID and sender) vanish; the first comes back under a
  // new id, and the run that stored it is repeated (its cursor was never saved).
  ASSERT_TRUE(sync::store_graph(db(), "acc", {fetched("old-1", "several-ids.eml"), fetched("old-2", "several-ids.eml")}, {})
                  .ok());
  ASSERT_TRUE(cache::mark_vanished(db(), "acc", "old-1").ok());
  ASSERT_TRUE(cache::mark_vanished(db(), "acc", "old-2").ok());
  // One of the two waiting rows is taken over and now carries the id new-1; the other still waits.
  ASSERT_TRUE(sync::store_graph(db(), "acc", {fetched("new-1", "several-ids.eml")}, {}).ok());
  // The id has to be looked up before the waiting copies. Otherwise this repeat would try to give
  // new-1 to the second waiting row as well, although a row with that id exists.
  auto again = sync::store_graph(db(), "acc", {fetched("new-1", "several-ids.eml")}, {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(cache::list_messages(db(), "acc", std::nullopt)->size(), 1u);
  // The other copy still waits and is re-linked when it comes.
  ASSERT_TRUE(sync::store_graph(db(), "acc", {fetched("new-2", "several-ids.eml")}, {}).ok());
  EXPECT_EQ(cache::list_messages(db(), "acc", std::nullopt)->size(), 2u);
  // Adds two booleans: 0 means that neither old id is left, so both rows were taken over and none
  // was duplicated.
  EXPECT_EQ(cache::get_message(db(), "acc", "old-1")->has_value() + cache::get_message(db(), "acc", "old-2")->has_value(),
            0);
}

TEST_F(SyncTest, ImapRunStoresMessagesThenFolderStates) {
  std::vector<email::imap::FetchedMail> messages;
  // The id 101 comes twice with different files, so the checks below can tell which fields a
  // second store replaces.
  for (const auto& [uid, file] : std::vector<std::pair<std::string, std::string>>{
           {"101", "qp-latin1.eml"}, {"102", "related-image.eml"}, {"101", "base64-utf8.eml"}}) {
    auto g = fetched(uid, file);
    messages.push_back({g.provider_message_id, "INBOX", g.parsed, g.raw});
  }
  const std::vector<std::pair<std::string, cache::FolderState>> states = {{"INBOX", {9, 102, 101, std::nullopt}}};
  ASSERT_TRUE(sync::store_imap(db(), "acc", messages, states).ok());
  // The same id twice: the second refreshed the first (bodies replaced, first subject kept).
  auto m = **cache::get_message(db(), "acc", "101");
  EXPECT_EQ(m.subject, "Notifica\u00e7\u00e3o do processo 123/24");
  // Index 2 is the second mail with id 101: its raw text wins, while the subject checked above is
  // still that of index 0.
  EXPECT_EQ(m.raw, messages[2].raw);
  EXPECT_EQ(cache::list_attachments(db(), "acc", "102")->size(), 1u);

  auto folder_states = sync::folder_states(db(), "acc");
  ASSERT_TRUE(folder_states.ok());
  ASSERT_EQ(folder_states->size(), 1u);
  EXPECT_EQ((*folder_states)[0].first, "INBOX");
  EXPECT_EQ((*folder_states)[0].second, (cache::FolderState{9, 102, 101, std::nullopt}));
  EXPECT_TRUE(sync::folder_states(db(), "other")->empty());
}

TEST_F(SyncTest, ImapRowsTheServerNoLongerHoldsAreMarkedVanishedBeforeTheRunIsStored) {
  const auto store = [&](const std::string& id, const std::string& folder, const char* file = "qp-latin1.eml") {
    auto g = fetched(id, file);
    return email::imap::FetchedMail{id, folder, g.parsed, g.raw};
  };
  ASSERT_TRUE(sync::store_imap(db(), "acc",
                               {store("9:1:INBOX", "INBOX"), store("9:2:INBOX", "INBOX"), store("9:3:INBOX", "INBOX"),
                                store("9:12:INBOX", "INBOX"), store("8:2:INBOX", "INBOX"), store("9:2:Arquivo", "Arquivo")},
                               {{"INBOX", {9, 12, 1, std::nullopt}}, {"Arquivo", {9, 2, 2, std::nullopt}}})
                  .ok());
  // What the cache holds per folder under its stored UIDVALIDITY.
  auto states = sync::folder_states(db(), "acc");
  ASSERT_TRUE(states.ok()) << states.error();
  auto held = sync::held_uids(db(), "acc", *states);
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].first, "Arquivo");
  EXPECT_EQ((*held)[1].first, "INBOX");
  EXPECT_EQ((*held)[1].second.lowest, 1);
  EXPECT_EQ((*held)[1].second.highest, 12);

  // The INBOX search over 1:3 found 1 and 3: UID 2 goes, and nothing outside that range, of
  // another UIDVALIDITY or of another folder; the run's message is stored after it.
  const email::imap::PresentUids present{"INBOX", {9, 1, 3}, {3, 1}};
  ASSERT_TRUE(sync::store_imap(db(), "acc", {store("9:13:INBOX", "INBOX", "base64-utf8.eml")},
                               {{"INBOX", {9, 13, 1, std::nullopt}}},
                               {present})
                  .ok());
  auto rows = cache::list_messages(db(), "acc", std::nullopt);
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::vector<std::string> listed;
  for (const auto& m : *rows) listed.push_back(m.provider_message_id);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"8:2:INBOX", "9:12:INBOX", "9:13:INBOX", "9:1:INBOX", "9:2:Arquivo",
                                              "9:3:INBOX"}));
  EXPECT_TRUE(cache::get_message(db(), "acc", "9:2:INBOX")->has_value()) << "still readable by its id";
}

TEST_F(SyncTest, RelinkedMessageGetsItsAttachmentsUnderTheNewId) {
  auto first = fetched("old", "alternative-in-mixed.eml");
  ASSERT_TRUE(sync::store_graph(db(), "acc", {first}, {}).ok());
  // The removal keeps the row but marks it vanished, which is what lets the next mail with the
  // same content take it over.
  ASSERT_TRUE(sync::store_graph(db(), "acc", {removal("old")}, {}).ok());
  ASSERT_TRUE(sync::store_graph(db(), "acc", {fetched("new", "alternative-in-mixed.eml")}, {}).ok());
  EXPECT_FALSE(cache::get_message(db(), "acc", "old")->has_value());
  EXPECT_EQ(cache::list_attachments(db(), "acc", "new")->size(), 1u);
  // Taking over the message does not move its attachment rows: the new id gets rows of its own and
  // the old one stays under the former id.
  EXPECT_EQ(cache::list_attachments(db(), "acc", "old")->size(), 1u);
}

TEST(SyncEvent, PayloadAndDelivery) {
  // Comparing the dumped text also fixes the order of the keys and requires absent values to be
  // written as null, not left out.
  EXPECT_EQ(sync::sync_event("acc", "started", std::nullopt, std::nullopt, std::nullopt).dump(),
            R"({"accountId":"acc","kind":"started","folder":null,"providerMessageId":null,"message":null})");
  std::vector<std::pair<std::string, framework::Json>> seen;
  framework::AppContext ctx;
  ctx.configuration.identifier = "tech.ostvik.quendra";
  // The listener holds a reference to the list, which is declared before the app and so outlives
  // it.
  auto app = framework::make_headless_app(std::move(ctx), [&](std::string_view event, const framework::Json& payload) {
    seen.emplace_back(std::string(event), payload);
  });
  sync::emit(app, "acc", "error", std::nullopt, std::nullopt, std::string("IMAP login failed: no"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "email-sync");
  EXPECT_EQ(seen[0].second.dump(),
            R"({"accountId":"acc","kind":"error","folder":null,"providerMessageId":null,"message":"IMAP login failed: no"})");

  // A listener that fails does not reach the run.
  auto failing = framework::make_headless_app(framework::AppContext{}, [](std::string_view, const framework::Json&) {
    throw std::runtime_error("listener gone");
  });
  // The exception has to end inside emit; if it escaped, a broken listener could abort a
  // synchronisation that had stored its mail.
  EXPECT_NO_THROW(sync::emit(failing, "acc", "finished", std::nullopt, std::nullopt, std::nullopt));
}

}  // namespace
