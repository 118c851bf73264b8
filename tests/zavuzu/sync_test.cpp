// The case synchronisation: event payloads, the options reader, the unread index, and whole runs
// of zavuzu_sync against the fake portal on a headless application.
#include "src/zavuzu/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/zavuzu/run_fixture.h"

namespace zs = zavuzu::sync;
using framework::Json;
namespace fs = std::filesystem;
using zs::SyncEvent;

namespace {

TEST(SyncEvents, PayloadLayouts) {
  zavuzu::historico::HistoricoRow row;
  row.reference = "1003";
  row.name = "Despacho";
  row.occurred_at = "2024-03-05T00:00:00.000Z";
  row.party_name = "Maria";
  zavuzu::parties::Party party{"I-2", "Réu", "João \"Zé\"", "I-1", {}, std::nullopt, "j@x.pt"};
  zavuzu::historico::DownloadedAttachment file{"Doc", "/c/zavuzu/zavuzu-1003-0-abc123.pdf", 0};
  const std::pair<SyncEvent, const char*> cases[] = {
      {SyncEvent::started(), R"({"type":"started"})"},
      {SyncEvent::unread_notifications({}), R"({"type":"unreadNotifications","notifications":[]})"},
      {SyncEvent::case_header("c1", {}), R"({"type":"caseHeader","caseId":"c1"})"},
      {SyncEvent::case_header("c1", {std::nullopt, "J2", std::nullopt, "10.50", std::nullopt}),
       R"({"type":"caseHeader","caseId":"c1","courtSection":"J2","actionValue":"10.50"})"},
      {SyncEvent::warning(std::nullopt, "m"), R"({"type":"warning","message":"m"})"},
      {SyncEvent::warning("", "m"), R"({"type":"warning","caseId":"","message":"m"})"},
      {SyncEvent::error("c1", "m"), R"({"type":"error","caseId":"c1","message":"m"})"},
      {SyncEvent::party("c1", party),
       R"({"type":"party","caseId":"c1","role":"Réu","name":"João \"Zé\"","zavuzuIntervenienteId":"I-2",)"
       R"("parentZavuzuIntervenienteId":"I-1","contacts":[],"email":"j@x.pt"})"},
      {SyncEvent::movement("c1", row, false, false),
       R"({"type":"movement","caseId":"c1","reference":"1003","occurredAt":"2024-03-05T00:00:00.000Z",)"
       R"("name":"Despacho","partyName":"Maria","isUnread":false,"willFetchAttachments":false})"},
      {SyncEvent::attachment("c1", "1003", file),
       R"({"type":"attachment","caseId":"c1","reference":"1003","ordinal":0,"name":"Doc",)"
       R"("path":"/c/zavuzu/zavuzu-1003-0-abc123.pdf"})"},
      {SyncEvent::case_movements_planned("c1", 0), R"({"type":"caseMovementsPlanned","caseId":"c1","total":0})"},
      {SyncEvent::done(1, 2, 3), R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":3})"},
  };
  for (const auto& [event, json] : cases) EXPECT_EQ(event.payload.dump(), json);
}

TEST(SyncOptionsReader, AcceptsObjectsAndPositionalArrays) {
  auto o = zs::parse_sync_options(Json::parse(
      R"({"cases":[{"caseId":"a","courtCaseNumber":"1/20","knownReferences":["1"," 2"],"x":1},["b","2/20",[]]],)"
      R"("fetchUnread":true,"other":null})"));
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_TRUE(o->fetch_unread);
  ASSERT_EQ(o->cases.size(), 2u);
  EXPECT_EQ(o->cases[0].known_references, (std::vector<std::string>{"1", " 2"}));
  EXPECT_EQ(o->cases[1].case_id, "b");
  EXPECT_EQ(o->cases[1].court_case_number, "2/20");

  auto p = zs::parse_sync_options(Json::parse(R"([false, []])"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(p->fetch_unread);
  EXPECT_TRUE(p->cases.empty());
}

// Malformed options are refused through the command before any event and without the lock.
class SyncRunTest : public test_support::PortalRunTest {};

TEST_F(SyncRunTest, MalformedOptionsAreRefusedBeforeAnything) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cases":[]})", "missing field `fetchUnread`"},
      {R"({"fetchUnread":"true","cases":[]})", "invalid type: string \"true\", expected a boolean"},
      {R"({"fetchUnread":null,"cases":[]})", "invalid type: null, expected a boolean"},
      {R"({"fetchUnread":true})", "missing field `cases`"},
      {R"({"fetchUnread":true,"cases":{}})", "invalid type: map, expected a sequence"},
      {R"([true])", "invalid length 1, expected struct SyncOptions with 2 elements"},
      {R"([true,[],1])", "invalid length 3, expected fewer elements in array"},
      {R"({"fetchUnread":true,"cases":[5]})", "invalid type: integer `5`, expected struct SyncCaseOptions"},
      {R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"1"}]})", "missing field `knownReferences`"},
      {R"({"fetchUnread":true,"cases":[{"caseId":1,"courtCaseNumber":"1","knownReferences":[]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"1","knownReferences":[2]}]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"fetchUnread":true,"cases":[["a","1"]]})", "invalid length 2, expected struct SyncCaseOptions with 3 elements"},
      {R"({"fetchUnread":true,"cases":[["a","1",[],"x"]]})", "invalid length 4, expected fewer elements in array"},
  };
  auto guard = state_->lock();  // a run that took the lock would hang here
  for (const auto& [options, complaint] : cases) {
    EXPECT_EQ(call("zavuzu_sync", {Json::parse(options)}),
              std::string("error: invalid args `options` for command `zavuzu_sync`: ") + complaint)
        << options;
  }
  EXPECT_TRUE(payloads("zavuzu-sync").empty());
  EXPECT_TRUE(portal_.requests().empty());
}

TEST(UnreadIndex, KeysTrimmedReferencesCollapsedBlankRowsIgnored) {
  auto row = [](std::string processo, std::string referencia) {
    zavuzu::notifications::NotificationRow r;
    r.processo = std::move(processo);
    r.referencia = std::move(referencia);
    return r;
  };
  auto index = zs::index_unread({row("1/20.0T8", "1"), row(" 1/20.0T8\u00a0", "2"), row("1/20.0T8", "1"),
                                   row("  ", "3"), row("9/21", ""), row("1/20.0t8", "  "), row("7/22", "5")});
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0].first, "1/20.0T8");
  EXPECT_EQ(index[0].second, (std::unordered_set<std::string>{"1", "2"}));
  EXPECT_EQ(index[1].first, "1/20.0t8");  // letter case makes another entry
  EXPECT_EQ(index[1].second, (std::unordered_set<std::string>{"  "}));
  EXPECT_EQ(index[2].first, "7/22");
}

TEST(UnreadIndex, CaseNumberMatching) {
  const zs::UnreadIndex index = {
      {"123/20.0T8LSB", {"a"}},
      {"123/20.0T8LSB-A", {"b"}},
      {"55/21.1YIPRT", {"c"}},
      {"Ção/1", {"d"}},
  };
  using Set = std::unordered_set<std::string>;
  const std::pair<const char*, Set> cases[] = {
      {"123/20.0t8lsb", {"a", "b"}},   // equal ignoring case, and a key with a suffix
      {" 123/20.0T8LSB\t", {"a", "b"}},  // white space around the number
      {"123/20.0T8LSB-B", {"a"}},      // a number with a suffix matches the bare key, not another suffix
      {"55/21.1YIPRT-X", {"c"}},
      {"çÃO/1", {}},                    // only A to Z fold
      {"Ção/1", {"d"}},
      {"999/99", {}},
  };
  for (const auto& [number, want] : cases) EXPECT_EQ(zs::unread_refs_for_case(index, number), want) << number;
  EXPECT_TRUE(zs::unread_refs_for_case({}, "123/20.0T8LSB").empty());
}

TEST_F(SyncRunTest, NoCredentialsEndsAfterErrorAndDone) {
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"({"fetchUnread":true,"cases":[["c1","1234/20.0T8LSB",[]]]})")}),
            "error: ZAVUZU credentials are not configured");
  EXPECT_EQ(payloads("zavuzu-sync"),
            (std::vector<std::string>{R"({"type":"started"})",
                                      R"({"type":"error","message":"ZAVUZU credentials are not configured"})",
                                      R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"}));
  EXPECT_TRUE(portal_.requests().empty());
  EXPECT_TRUE(fs::is_directory(cache_dir() / "zavuzu"));
}

TEST_F(SyncRunTest, FolderThatCannotBeCreatedEndsAfterStarted) {
  fs::create_directories(cache_dir());
  write(cache_dir() / "zavuzu", "not a folder");
  store_good_login();
  const std::string answer = call("zavuzu_sync", {Json::parse(R"([true, []])")});
  EXPECT_EQ(answer.rfind("error: failed to create zavuzu attachments dir: ", 0), 0u) << answer;
  EXPECT_EQ(payloads("zavuzu-sync"), (std::vector<std::string>{R"({"type":"started"})"}));
  EXPECT_TRUE(portal_.requests().empty());
}

TEST_F(SyncRunTest, EmptyCaseListStillLogsInAndReadsNotifications) {
  store_good_login();
  fs::create_directories(cache_dir() / "zavuzu");  // an existing folder is fine
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"({"fetchUnread":false,"cases":[]})")}), "null");
  EXPECT_EQ(types("zavuzu-sync"), (std::vector<std::string>{"started", "unreadNotifications", "done"}));
  auto events = payloads("zavuzu-sync");
  Json rows = Json::array();
  for (const auto& r : zavuzu::notifications::parse_notifications_grid(test_support::portal_fixture("notifications.html")))
    rows.push_back(r.to_json());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(Json::parse(events[1])["notifications"], rows);
  EXPECT_EQ(events[2], R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
  EXPECT_EQ(requests_to("GET", "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx"), 1);
}

}  // namespace
