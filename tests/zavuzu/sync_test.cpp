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

// Each event is compared as a whole dumped string, so the order of the keys and the absence of
// unset fields are part of the contract, not only the values.
TEST(SyncEvents, PayloadLayouts) {
  // The fields of the row left unset here, such as the quality and the destination, must not show
  // up in the expected movement at all, not even as null.
  zavuzu::historico::HistoricoRow row;
  row.reference = "1003";
  row.name = "Despacho";
  row.occurred_at = "2024-03-05T00:00:00.000Z";
  row.party_name = "Maria";
  // An empty contacts list is still written as [], while the nullopt field leaves no key behind.
  // The quotes in the name must come out escaped and the accented letters as plain UTF-8.
  zavuzu::parties::Party party{"I-2", "Réu", "João \"Zé\"", "I-1", {}, std::nullopt, "j@x.pt"};
  zavuzu::historico::DownloadedAttachment file{"Doc", "/c/zavuzu/zavuzu-1003-0-abc123.pdf", 0};
  // The pairs cover both sides of each optional value. A warning with nullopt has no caseId key,
  // whereas one with an empty string keeps "caseId":"", so an empty id is not treated as an absent
  // one.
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

// Named and positional forms may be mixed: the outer value here is an object whose first case is
// an object and whose second is an array in the order case id, court number, known references.
// Unknown keys such as "x" and "other" are ignored.
TEST(SyncOptionsReader, AcceptsObjectsAndPositionalArrays) {
  auto o = zs::parse_sync_options(Json::parse(
      R"({"cases":[{"caseId":"a","courtCaseNumber":"1/20","knownReferences":["1"," 2"],"x":1},["b","2/20",[]]],)"
      R"("fetchUnread":true,"other":null})"));
  // ASSERT stops the test here on a refusal, before the lines below reach into a result that holds
  // no value.
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_TRUE(o->fetch_unread);
  ASSERT_EQ(o->cases.size(), 2u);
  // Known references are kept exactly as given: " 2" does not lose its leading space.
  EXPECT_EQ(o->cases[0].known_references, (std::vector<std::string>{"1", " 2"}));
  EXPECT_EQ(o->cases[1].case_id, "b");
  EXPECT_EQ(o->cases[1].court_case_number, "2/20");

  // In the positional form fetchUnread comes first and the cases second. The object above has them
  // the other way round, which is allowed because keys are found by name.
  auto p = zs::parse_sync_options(Json::parse(R"([false, []])"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(p->fetch_unread);
  EXPECT_TRUE(p->cases.empty());
}

// Malformed options are refused through the command before any event and without the lock.
class SyncRunTest : public test_support::PortalRunTest {};

TEST_F(SyncRunTest, MalformedOptionsAreRefusedBeforeAnything) {
  // The table separates an absent field from a wrong one: leaving out fetchUnread is "missing
  // field", but null is "invalid type". Arrays must have the exact length, and one that is too
  // short is worded differently from one that is too long.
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
  // Not even "started" may be sent, so a listener sees nothing of a refused call; the caller
  // learns of it from the returned error alone.
  EXPECT_TRUE(payloads("zavuzu-sync").empty());
  EXPECT_TRUE(portal_.requests().empty());
}

// The index lists one entry per court number, in the order the numbers first appear, each with the
// set of its unread references.
TEST(UnreadIndex, KeysTrimmedReferencesCollapsedBlankRowsIgnored) {
  auto row = [](std::string processo, std::string referencia) {
    zavuzu::notifications::NotificationRow r;
    r.processo = std::move(processo);
    r.referencia = std::move(referencia);
    return r;
  };
  // Trace: the first three rows share one key, since trimming also removes the no-break space, and
  // the repeated "1" collapses, giving {"1", "2"}. The row with a blank number and the row with an
  // empty reference are dropped. A reference of two spaces is not empty, so it stays as it is.
  auto index = zs::index_unread({row("1/20.0T8", "1"), row(" 1/20.0T8\u00a0", "2"), row("1/20.0T8", "1"),
                                   row("  ", "3"), row("9/21", ""), row("1/20.0t8", "  "), row("7/22", "5")});
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0].first, "1/20.0T8");
  EXPECT_EQ(index[0].second, (std::unordered_set<std::string>{"1", "2"}));
  EXPECT_EQ(index[1].first, "1/20.0t8");  // letter case makes another entry
  EXPECT_EQ(index[1].second, (std::unordered_set<std::string>{"  "}));
  EXPECT_EQ(index[2].first, "7/22");
}

// A case gets the union of the references of every index key that matches its number, ignoring
// ASCII case. A hyphenated suffix may be on either side, but two different suffixes do not match
// each other.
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

// Missing credentials are reported twice: as the command's error and as an error event without a
// caseId, because the whole run is affected. A done event with zero counts still closes the
// sequence.
TEST_F(SyncRunTest, NoCredentialsEndsAfterErrorAndDone) {
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"({"fetchUnread":true,"cases":[["c1","1234/20.0T8LSB",[]]]})")}),
            "error: ZAVUZU credentials are not configured");
  EXPECT_EQ(payloads("zavuzu-sync"),
            (std::vector<std::string>{R"({"type":"started"})",
                                      R"({"type":"error","message":"ZAVUZU credentials are not configured"})",
                                      R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})"}));
  EXPECT_TRUE(portal_.requests().empty());
  // The attachments folder exists although the run got no further, which shows that it is created
  // before the credentials are looked up.
  EXPECT_TRUE(fs::is_directory(cache_dir() / "zavuzu"));
}

// Unlike missing credentials, this failure sends neither an error nor a done event, so a listener
// must rely on the command's answer to know that the run is over.
TEST_F(SyncRunTest, FolderThatCannotBeCreatedEndsAfterStarted) {
  fs::create_directories(cache_dir());
  // A plain file takes the folder's path, so creating the directory has to fail.
  write(cache_dir() / "zavuzu", "not a folder");
  // With a login stored, missing credentials cannot be the cause of the failure.
  store_good_login();
  const std::string answer = call("zavuzu_sync", {Json::parse(R"([true, []])")});
  // Only the prefix is checked, because the text after it describes the underlying file system
  // error and may differ between systems.
  EXPECT_EQ(answer.rfind("error: failed to create zavuzu attachments dir: ", 0), 0u) << answer;
  EXPECT_EQ(payloads("zavuzu-sync"), (std::vector<std::string>{R"({"type":"started"})"}));
  EXPECT_TRUE(portal_.requests().empty());
}

// Turning fetchUnread off does not stop the notifications from being read and reported; the flag
// only decides whether documents of unread movements are downloaded.
TEST_F(SyncRunTest, EmptyCaseListStillLogsInAndReadsNotifications) {
  store_good_login();
  fs::create_directories(cache_dir() / "zavuzu");  // an existing folder is fine
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"({"fetchUnread":false,"cases":[]})")}), "null");
  EXPECT_EQ(types("zavuzu-sync"), (std::vector<std::string>{"started", "unreadNotifications", "done"}));
  auto events = payloads("zavuzu-sync");
  // The expected rows come from the same parser the module offers, run on the fixture page. The
  // test therefore checks that the run passes on every row in order, not that the parser reads the
  // page correctly.
  Json rows = Json::array();
  for (const auto& r : zavuzu::notifications::parse_notifications_grid(test_support::portal_fixture("notifications.html")))
    rows.push_back(r.to_json());
  // Without this check, an empty fixture would let the comparison below succeed on two empty
  // arrays.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(Json::parse(events[1])["notifications"], rows);
  EXPECT_EQ(events[2], R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
  EXPECT_EQ(requests_to("GET", "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx"), 1);
}

}  // namespace

namespace {

/// The compact payloads of one type.
std::vector<Json> of_type(const std::vector<std::string>& events, const std::string& type) {
  // The order of emission is kept, so callers can index the result by position.
  std::vector<Json> out;
  for (const auto& e : events) {
    Json j = Json::parse(e);
    if (j["type"] == type) out.push_back(std::move(j));
  }
  return out;
}

// The path stands without its query: the run asks for it with ?Lidas=0, and the fake portal still
// matches both its handlers and its request counts to this path.
constexpr const char* kNotifications = "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx";

// Two cases run in one call: c1 is found and goes through every stage, and c2 has a number the
// portal does not find. The fixed indexes used below refer to positions in the full event list
// checked first.
TEST_F(SyncRunTest, FullRunReportsHeaderPartiesMovementsAndSavedDocuments) {
  store_good_login();
  test_support::FakePopup popup;
  // One attachment holds two documents, so a single movement must yield two files. The last value
  // of each document selects the PDF body that the portal serves for it.
  popup.attachments = {{"A1", "Anexo 1", {{"D1", "Doc 1", "W1"}, {"D2", "Doc 2", "W2"}}}};
  portal_.set_popup("AbC9", popup);
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"({"fetchUnread":false,"cases":[["c1","1234/20.0T8LSB",["1000"]],)"
                                             R"(["c2","5/99",[]]]})")}),
            "null");
  // The attachments of a movement follow it directly, before the next movement: 1001, 1002 and
  // 1003 are sent, then the two files of 1003, then 1004 and 1005.
  EXPECT_EQ(types("zavuzu-sync"),
            (std::vector<std::string>{"started", "unreadNotifications", "caseStarted", "caseHeader", "party", "party",
                                      "party", "party", "party", "caseMovementsPlanned", "movement", "movement",
                                      "movement", "attachment", "attachment", "movement", "movement", "caseFinished",
                                      "caseStarted", "caseSkipped", "done"}));
  const auto events = payloads("zavuzu-sync");
  EXPECT_EQ(events[2], R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":"1234/20.0T8LSB"})");
  EXPECT_EQ(events[3],
            R"({"type":"caseHeader","caseId":"c1","court":"Tribunal Judicial da Comarca de Lisboa","courtSection":)"
            R"("Juízo Local Cível de Lisboa - Juiz 2","species":"Ação de Processo Comum","actionValue":"30000.00",)"
            R"("filedAt":"2020-02-14T00:00:00.000Z"})");
  EXPECT_EQ(events[4], R"({"type":"party","caseId":"c1","role":"Autor","name":"Maria da Silva",)"
                       R"("zavuzuIntervenienteId":"I-1","contacts":[]})");
  // The total is announced before the first movement and counts only those to be sent: 1001 to
  // 1005, without the known 1000.
  EXPECT_EQ(events[9], R"({"type":"caseMovementsPlanned","caseId":"c1","total":5})");
  // The walk collects the newest first and stops at the known 1000; the page gets them oldest first.
  std::vector<std::string> refs;
  for (const auto& m : of_type(events, "movement")) refs.push_back(m["reference"]);
  EXPECT_EQ(refs, (std::vector<std::string>{"1001", "1002", "1003", "1004", "1005"}));
  // A movement without a date leaves out occurredAt and is still reported. Its documents are
  // fetched with fetchUnread off because it is not unread.
  EXPECT_EQ(events[12], R"({"type":"movement","caseId":"c1","reference":"1003","name":"Despacho","quality":"Autor",)"
                        R"("partyName":"Maria da Silva","isUnread":false,"willFetchAttachments":true})");
  // 1005 is unread (its notification names the case with a suffix) and fetchUnread is off.
  EXPECT_EQ(events[16], R"({"type":"movement","caseId":"c1","reference":"1005","occurredAt":"2024-03-12T00:00:00.000Z",)"
                        R"("name":"Notificação de despacho","destination":"Mandatário do Autor","partyName":"Dr. Rui Costa",)"
                        R"("isUnread":true,"willFetchAttachments":false})");
  const auto files = of_type(events, "attachment");
  ASSERT_EQ(files.size(), 2u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i]["reference"], "1003");
    EXPECT_EQ(files[i]["ordinal"], i);
    const fs::path path = files[i]["path"].get<std::string>();
    // Files must sit directly in the cache's zavuzu folder. Reading them back through the path in
    // the event also proves that this path can be used as it stands.
    EXPECT_EQ(path.parent_path(), cache_dir() / "zavuzu");
    EXPECT_EQ(read(path), test_support::FakePortal::pdf_for(i == 0 ? "W1" : "W2"));
  }
  EXPECT_EQ(files[1]["name"], "Doc 2");
  EXPECT_EQ(events[19], R"({"type":"caseSkipped","caseId":"c2","reason":"process not found in ZAVUZU Processos search"})");
  // Only c1 counts as processed; the skipped c2 does not add to the total.
  EXPECT_EQ(events.back(), R"({"type":"done","casesProcessed":1,"movementsEmitted":5,"attachmentsEmitted":2})");
  EXPECT_EQ(requests_to("GET", kNotifications), 1);  // once per run, not per case
  // Both documents of 1003 come from one opening of its pop-up, and no other movement opens one.
  EXPECT_EQ(requests_to("GET", "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx"), 1);
}

// With 1002 known, the run sends 1003, 1004 and 1005. The flag is now on, so the unread 1005 is
// downloaded as well, and the failure at 1003 must not stop what comes after it.
TEST_F(SyncRunTest, FetchUnreadDownloadsUnreadActsAndFailedDownloadsOnlyWarn) {
  store_good_login();
  // Only the unread act's pop-up is scripted; 1003's answers no page, so its download only warns.
  test_support::FakePopup popup;
  popup.attachments = {{"A1", "Anexo", {{"D1", "Notificação", "W5"}}}};
  portal_.set_popup("Zk9P+q", popup);
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"([true,[["c1","1234/20.0T8LSB",["1002"]]]])")}), "null");
  const auto events = payloads("zavuzu-sync");
  const auto movements = of_type(events, "movement");
  ASSERT_EQ(movements.size(), 3u);
  EXPECT_EQ(movements[2]["reference"], "1005");
  EXPECT_EQ(movements[2]["isUnread"], true);
  EXPECT_EQ(movements[2]["willFetchAttachments"], true);
  const auto warnings = of_type(events, "warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["caseId"], "c1");
  const std::string m = warnings[0]["message"];
  // Either wording is accepted: the download may end in an error, or finish without finding
  // anything to save.
  EXPECT_TRUE(m.rfind("failed to download attachments for 1003: ", 0) == 0 ||
              m == "movement 1003 has a Doc link but attachments were not downloadable")
      << m;
  const auto files = of_type(events, "attachment");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["reference"], "1005");
  EXPECT_EQ(files[0]["ordinal"], 0);
  EXPECT_EQ(read(files[0]["path"].get<std::string>()), test_support::FakePortal::pdf_for("W5"));
  // The warning takes the place where the files of 1003 would have been, right after its movement,
  // and the case still ends with caseFinished.
  EXPECT_EQ(types("zavuzu-sync"),
            (std::vector<std::string>{"started", "unreadNotifications", "caseStarted", "caseHeader", "party", "party",
                                      "party", "party", "party", "caseMovementsPlanned", "movement", "warning",
                                      "movement", "movement", "attachment", "caseFinished", "done"}));
  EXPECT_EQ(events.back(), R"({"type":"done","casesProcessed":1,"movementsEmitted":3,"attachmentsEmitted":1})");
}

// Unread notifications only add information to a run, so losing them costs one warning and leaves
// the command's answer at "null".
TEST_F(SyncRunTest, UnreadableNotificationsWarnAndTheCasesStillRun) {
  store_good_login();
  portal_.page("GET", kNotifications, [](const test_support::PortalRequest&) {
    test_support::PortalReply r;
    r.status = 500;
    r.body = "<html><body>oops</body></html>";
    return r;
  });
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"([false,[["c1","1234/20.0T8LSB",["1003"]]]])")}), "null");
  const auto events = payloads("zavuzu-sync");
  ASSERT_GE(events.size(), 3u);
  // The warning carries no caseId because it concerns the whole run. The address is put together
  // from the portal's base and includes the query, so the message shows exactly which request
  // failed.
  EXPECT_EQ(events[1], R"({"type":"warning","message":"failed to fetch unread notifications: NotCitIndex.aspx returned HTTP 500 at )" +
                           portal_.base() + R"(/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0"})");
  // The event is left out altogether instead of being sent with an empty list, which would tell
  // the page that nothing is unread.
  EXPECT_TRUE(of_type(events, "unreadNotifications").empty());
  const auto movements = of_type(events, "movement");
  ASSERT_EQ(movements.size(), 2u);
  EXPECT_EQ(movements[1]["reference"], "1005");
  EXPECT_EQ(movements[1]["isUnread"], false);  // no index: nothing is unread
  EXPECT_EQ(events.back(), R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":0})");
}

// Here the portal answers 200, so the failure comes from reading the page and not from the HTTP
// status. It must end in the same kind of warning.
TEST_F(SyncRunTest, NotificationsNestedTooDeeplyWarnAsUnreadable) {
  store_good_login();
  portal_.page("GET", kNotifications, [](const test_support::PortalRequest&) {
    std::string page = "<html><body><table id=grid><tr><td><span id=g_ctl02_IdDoc>1003</span>";
    // The 20000 open elements go far beyond the limit of 512, so the page has to be refused for
    // its depth.
    for (int i = 0; i < 20000; ++i) page += "<div>";  // gumbo alone would take seconds
    return test_support::PortalReply{200, page};
  });
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"([false,[["c1","1234/20.0T8LSB",["1003"]]]])")}), "null");
  const auto events = payloads("zavuzu-sync");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], R"({"type":"warning","message":"failed to fetch unread notifications: )" + portal_.base() +
                           R"(/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0: elements nested more than 512 deep"})");
  EXPECT_TRUE(of_type(events, "unreadNotifications").empty());
  EXPECT_EQ(of_type(events, "movement").size(), 2u);
}

// A header page that arrives but identifies no case ends that case as skipped. A header page that
// fails with an HTTP error only warns, as the next test shows.
TEST_F(SyncRunTest, RefusedHeaderSkipsTheCaseWithoutFurtherPages) {
  store_good_login();
  portal_.page("GET", "/habilus/myhabilus/dp.aspx", [](const test_support::PortalRequest&) {
    return test_support::PortalReply{200, "<html><body><p>nada</p></body></html>"};  // no court, no number
  });
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"([false,[["c1","1234/20.0T8LSB",[]]]])")}), "null");
  EXPECT_EQ(types("zavuzu-sync"),
            (std::vector<std::string>{"started", "unreadNotifications", "caseStarted", "caseSkipped", "done"}));
  const auto skipped = of_type(payloads("zavuzu-sync"), "caseSkipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["caseId"], "c1");
  // The search did find the case, so the reason must differ from the one given for an unknown
  // number.
  EXPECT_NE(skipped[0]["reason"], "process not found in ZAVUZU Processos search");
  EXPECT_EQ(requests_to("GET", "/habilus/myhabilus/i.aspx"), 0);
  EXPECT_EQ(requests_to("GET", "/habilus/myhabilus/h.aspx"), 0);
  EXPECT_EQ(payloads("zavuzu-sync").back(),
            R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
}

// The three pages weigh differently. Failing header and parties pages give a warning each and the
// case goes on; the failing h.aspx ends it with an error and no caseFinished. The second case then
// repeats the same sequence, and the command still answers "null".
TEST_F(SyncRunTest, FailingPagesWarnOrFailTheCaseAndTheNextCaseFollows) {
  store_good_login();
  for (const char* page : {"dp.aspx", "i.aspx", "h.aspx"})
    portal_.page("GET", std::string("/habilus/myhabilus/") + page, [](const test_support::PortalRequest&) {
      test_support::PortalReply r;
      r.status = 503;
      r.body = "<html><body>busy</body></html>";
      return r;
    });
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"([false,[["c1","1234/20.0T8LSB",[]],["c2","998/19.1T8LSB",[]]]])")}),
            "null");
  EXPECT_EQ(types("zavuzu-sync"),
            (std::vector<std::string>{"started", "unreadNotifications", "caseStarted", "warning", "warning", "error",
                                      "caseStarted", "warning", "warning", "error", "done"}));
  const auto events = payloads("zavuzu-sync");
  // Positions 3 to 5 belong to c1. Those of c2 start at 6 with its caseStarted, which puts its
  // error at 9.
  const Json header = Json::parse(events[3]), parties = Json::parse(events[4]), error = Json::parse(events[5]);
  EXPECT_EQ(header["caseId"], "c1");
  EXPECT_EQ(header["message"].get<std::string>().rfind("failed to fetch case header: dp.aspx returned HTTP 503 at ", 0), 0u)
      << header;
  EXPECT_EQ(parties["message"].get<std::string>().rfind("failed to fetch parties: ", 0), 0u) << parties;
  EXPECT_EQ(error["caseId"], "c1");
  EXPECT_EQ(Json::parse(events[9])["caseId"], "c2");
  EXPECT_EQ(events.back(), R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
}

// The portal answers the process search with its login page. That must be recognised as an expired
// session, not taken for a search without results, which would end in caseSkipped.
TEST_F(SyncRunTest, ExpiredSessionInTheSearchFailsEachCase) {
  store_good_login();
  portal_.serve("POST", "/habilus/myhabilus/myhabilus.aspx", "login.html");
  EXPECT_EQ(call("zavuzu_sync", {Json::parse(R"([false,[["c1","1234/20.0T8LSB",[]]]])")}), "null");
  const auto errors = of_type(payloads("zavuzu-sync"), "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].dump(), R"({"type":"error","caseId":"c1","message":"session expired during process search"})");
}

TEST_F(SyncRunTest, ARunWaitsForTheLockAndHoldsItToTheEnd) {
  store_good_login();
  std::string answer;
  // The thread is declared outside the block so that it can be joined after the guard is released.
  // Joining it while the guard is held would never return, since the run waits for that same lock.
  std::thread run;
  {
    auto guard = state_->lock();
    run = std::thread([&] { answer = call("zavuzu_sync", {Json::parse(R"([false,[]])")}); });
    // The pause gives the run time to reach the lock. On a slow machine that starts the thread
    // late, the check below still passes, so the timing cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(payloads("zavuzu-sync").empty()) << "no event before the lock is held";
  }
  // Once released, two more runs queue behind the first; their events never interleave.
  std::thread second([&] { (void)call("zavuzu_sync", {Json::parse(R"([false,[["c1","5/99",[]]]])")}); });
  run.join();
  // Both joins must come before the checks: answer is written by the first thread, and the events
  // are complete only when both runs have ended.
  second.join();
  EXPECT_EQ(answer, "null");
  const auto t = types("zavuzu-sync");
  // The run without cases sends three events: started, unreadNotifications and done. The one with
  // an unknown case adds caseStarted and caseSkipped, making five, so together there are eight.
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[0], "started");
  EXPECT_EQ(std::count(t.begin(), t.end(), "done"), 2);
  // Either run may get the lock first, so the check does not depend on which one wins: whatever
  // follows the first done must be the start of the other run.
  const auto first_done = std::find(t.begin(), t.end(), "done");
  EXPECT_EQ(*(first_done + 1), "started");
}

}  // namespace
