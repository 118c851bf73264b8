// Microsoft 365 folders synchronised run by run into a real cache file against the fake Microsoft
// services: moved messages, messages sharing one received second, pages larger than asked for and
// served in any order, one message that cannot be had, and a folder too big for its change feed.

#include <gtest/gtest.h>

#include <set>

#include "base/compiler_bugs.h"
#include "src/email/passed_over.h"
#include "tests/email/graph_sync_support.h"

namespace {

using email_test::GraphSyncTest;
using email_test::ms_message;
using test_support::MsFault;

using Listing = std::map<std::string, std::string>;

// ---- moves and removals ----

TEST_F(GraphSyncTest, AMovedMessageStaysListedInItsNewFolderWhicheverFolderIsSteppedFirst) {
  fake_.add_folder("A", "Caixa de Entrada");
  fake_.add_folder("B", "Arquivo");
  fake_.add_message("A", "m1", "2024-05-01T08:00:00Z", ms_message("1"));
  fake_.add_message("B", "m2", "2024-05-01T09:00:00Z", ms_message("2"));
  ASSERT_EQ(run({"A", "B"}), "");
  ASSERT_EQ(listed(), (Listing{{"m1", "Caixa de Entrada"}, {"m2", "Arquivo"}}));

  // In one run: the destination A is listed, and stepped, before the source B.
  fake_.move_message("B", "A", "m2");
  ASSERT_EQ(run({"A", "B"}), "");
  EXPECT_EQ(listed(), (Listing{{"m1", "Caixa de Entrada"}, {"m2", "Caixa de Entrada"}}));

  // Across two runs: the budget ends the first after the destination's page.
  fake_.move_message("A", "B", "m1");
  fake_.add_message("B", "m3", "2024-05-02T08:00:00Z", ms_message("3"));
  fake_.move_message("A", "B", "m2");
  ASSERT_EQ(run({"A", "B"}, 2), "");  // A's two removals
  ASSERT_EQ(run({"A", "B"}, 3), "");  // B: m1, m3, m2 again
  EXPECT_EQ(listed(), (Listing{{"m1", "Arquivo"}, {"m2", "Arquivo"}, {"m3", "Arquivo"}}));

  // A renamed folder keeps its id: its removals still retire its copies.
  fake_.rename_folder("B", "Arquivo 2024");
  fake_.remove_message("B", "m3");
  ASSERT_EQ(run({"A", "B"}), "");
  EXPECT_EQ(listed(), (Listing{{"m1", "Arquivo"}, {"m2", "Arquivo"}}));

  // A removal for an id never seen changes nothing.
  fake_.remove_message("A", "never-seen");
  ASSERT_EQ(run({"A", "B"}), "");
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(GraphSyncTest, AVanishedMessageComingBackUnderItsOwnIdTakesItsOwnRow) {
  // Two copies of one message (same Message-ID and sender) in two folders, both removed, then
  // the second returns under its id: re-linking the first onto it would collide with its row.
  fake_.add_folder("A", "Caixa de Entrada");
  fake_.add_folder("B", "Arquivo");
  fake_.add_message("A", "c1", "2024-05-01T08:00:00Z", ms_message("copy"));
  fake_.add_message("B", "c2", "2024-05-01T08:00:00Z", ms_message("copy"));
  ASSERT_EQ(run({"A", "B"}), "");
  fake_.remove_message("A", "c1");
  fake_.remove_message("B", "c2");
  ASSERT_EQ(run({"A", "B"}), "");
  ASSERT_TRUE(listed().empty());
  fake_.add_message("B", "c2", "2024-05-01T08:00:00Z", ms_message("copy"));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run({"A", "B"}), "") << "run " << i;
  EXPECT_EQ(listed(), (Listing{{"c2", "Arquivo"}}));
}

// ---- backfill and its boundary second ----

TEST_F(GraphSyncTest, BackfillPassesOverNoMessageOfItsBoundarySecond) {
  struct Case {
    const char* name;
    int shared;                      // messages received in one second
    std::vector<std::size_t> limits;  // the runs' limits, the last one repeated
  };
  const std::vector<Case> cases = {
      {"45 in one second, runs of 40", 45, {40}},
      {"3 in one second, runs of 2 then 1", 3, {2, 1}},
      {"40 in one second, runs of 40", 40, {40}},
      {"7 in one second, runs of 1", 7, {1}},
  };
  int folder_no = 0;
  for (const Case& c : cases) {
    const std::string folder = "F" + std::to_string(folder_no++);
    fake_.add_folder(folder, folder);
    std::set<std::string> expected;
    for (int i = 0; i <= c.shared; ++i) {
      const std::string id = folder + "-" + std::to_string(i);
      fake_.add_message(folder, id, i < c.shared ? "2024-04-10T10:00:00Z" : "2024-04-09T10:00:00Z", ms_message(id));
      expected.insert(id);
    }
    // A folder whose backfill a stored cache had begun.
    ASSERT_TRUE(email::cache::save_folder_state(db(), kAccount, folder,
                                                {std::nullopt, 0, std::nullopt, std::string("backfill:2024-05-01T00:00:00Z")})
                    .ok());
    fake_.clear_log();
    for (std::size_t r = 0; r < 60 && cursor_of(folder); ++r)
      ASSERT_EQ(run({folder}, c.limits[std::min(r, c.limits.size() - 1)]), "") << c.name;
    EXPECT_FALSE(cursor_of(folder)) << c.name << ": the backfill does not end";
    std::set<std::string> got;
    for (const auto& [id, path] : listed())
      if (id.rfind(folder + "-", 0) == 0) got.insert(id);
    EXPECT_EQ(got, expected) << c.name;
    for (const std::string& id : expected) EXPECT_EQ(fetches(id), 1u) << c.name << ": " << id;
  }
}

TEST_F(GraphSyncTest, ASecondOfMoreThanAThousandMessagesIsLeftWithOneWarning) {
  fake_.add_folder("F", "Arquivo");
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  for (int i = 0; i < 1002; ++i) fake_.add_message("F", "s" + std::to_string(i), "2024-04-10T10:00:00Z", ms_message("s"));
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  fake_.add_message("F", "older", "2024-04-09T10:00:00Z", ms_message("older"));
  ASSERT_TRUE(email::cache::save_folder_state(db(), kAccount, "F",
                                              {std::nullopt, 0, std::nullopt, std::string("backfill:2024-05-01T00:00:00Z")})
                  .ok());
  testing::internal::CaptureStderr();
  for (int r = 0; r < 40 && cursor_of("F"); ++r) ASSERT_EQ(run({"F"}, 40), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(cursor_of("F"));
  EXPECT_TRUE(listed().count("older"));
  EXPECT_EQ(fetches("older"), 1u);
  EXPECT_NE(err.find("folder F in account acc-ms"), std::string::npos) << err;
  // Asked never for more than Graph's page maximum.
  for (const auto& q : fake_.requests()) {
    const auto top = q.target.find("$top=");
    if (top != std::string::npos) {
      EXPECT_LE(std::stoul(q.target.substr(top + 5)), 1000u) << q.target;
    }
  }
}

// ---- delta pages ----

TEST_F(GraphSyncTest, DeltaPagesAreAskedNoLargerThanTheBudget) {
  fake_.add_folder("INBOX", "Caixa de Entrada");
  fake_.honour_max_page_size(true);
  for (int i = 0; i < 9; ++i) fake_.add_message("INBOX", "m" + std::to_string(i), "2024-05-01T08:00:00Z", ms_message(std::to_string(i)));
  ASSERT_EQ(run({"INBOX"}, 4), "");
  EXPECT_EQ(listed().size(), 4u);
  std::size_t deltas = 0;
  for (const auto& q : fake_.requests()) {
    if (q.target.find("/messages/delta") == std::string::npos) continue;
    ++deltas;
    EXPECT_EQ(q.prefer, "IdType=\"ImmutableId\"");
    EXPECT_EQ(q.max_page_size, "4");
  }
  EXPECT_EQ(deltas, 1u);
  for (int r = 0; r < 3; ++r) ASSERT_EQ(run({"INBOX"}, 4), "");
  EXPECT_EQ(listed().size(), 9u);
}

TEST_F(GraphSyncTest, APageLargerThanAskedAndServedInAnyOrderLosesNothing) {
  // Pages of 25 whatever was asked, each served shuffled again when asked again; runs of 7, a
  // duplicated id on one page, removals and start-date skips among the items.
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    db_.reset();
    open_cache("quendra-graph-sync-" + std::to_string(seed), "email.sqlite");
    test_support::FakeMicrosoft fake;
    fake.add_folder("INBOX", "Caixa de Entrada");
    fake.set_delta_page_size(25);
    fake.shuffle_pages(seed);
    settings_ = test_support::fake_settings(fake, [] { return std::int64_t{1715677200}; });
    auto [access, refresh] = fake.issue_tokens();
    secret_ = email::secrets::GraphSecret{refresh, access, 1715677200 + 3600};
    std::set<std::string> expected;
    for (int i = 0; i < 60; ++i) {
      const std::string id = "AAMkAD" + std::to_string(i) + "=";
      const bool early = i % 11 == 5;
      fake.add_message("INBOX", id, early ? "2024-01-01T08:00:00Z" : "2024-05-01T08:00:00Z", ms_message(std::to_string(i)));
      if (!early) expected.insert(id);
    }
    fake.remove_message("INBOX", "AAMkAD1=");
    expected.erase("AAMkAD1=");
    for (int r = 0; r < 20; ++r) ASSERT_EQ(run({"INBOX"}, 7, std::string("2024-02-01")), "");
    std::set<std::string> got;
    for (const auto& [id, path] : listed()) got.insert(id);
    EXPECT_EQ(got, expected);
    for (const std::string& id : expected)
      EXPECT_EQ(fake.count("/v1.0/me/messages/" + id + "/$value"), 1u) << id;
    settings_ = test_support::fake_settings(fake_, [] { return std::int64_t{1715677200}; });
  }
}

TEST_F(GraphSyncTest, DuplicateIdsOnAPageAreTakenOnce) {
  fake_.add_folder("INBOX", "Caixa de Entrada");
  fake_.add_message("INBOX", "d1", "2024-05-01T08:00:00Z", ms_message("d1"));
  fake_.add_message("INBOX", "d2", "2024-05-01T08:00:00Z", ms_message("d2"));
  const std::string delta = settings_.graph_base + "/me/mailFolders/INBOX/messages/delta?$deltatoken=2~";
  fake_.fail_next({"/v1.0/me/mailFolders/INBOX/messages/delta", 200,
                   R"({"value":[{"id":"d1","receivedDateTime":"2024-05-01T08:00:00Z"},{"id":"d2","receivedDateTime":"2024-05-01T08:00:00Z"},)"
                   R"({"id":"d1","receivedDateTime":"2024-05-01T08:00:00Z"},{"id":"d2","receivedDateTime":"2024-05-01T08:00:00Z"}],)"
                   R"("@odata.deltaLink":")" + delta + "\"}", {}});
  ASSERT_EQ(run({"INBOX"}, 3), "");
  ASSERT_EQ(run({"INBOX"}, 3), "");
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(fetches("d1"), 1u);
  EXPECT_EQ(fetches("d2"), 1u);
  EXPECT_EQ(cursor_of("INBOX"), delta);
}

// ---- one message that cannot be had ----

TEST_F(GraphSyncTest, AMessageThatCannotBeHadIsPassedOverAndTheFolderGoesOn) {
  struct Case {
    const char* name;
    MsFault fault;  // the message's content answer
    bool passed_over;
  };
  const std::string big(email::kMaxMessageBytes + 1, 'x');
  const std::vector<Case> cases = {
      {"404", {"", 404, R"({"error":{"code":"ErrorItemNotFound"}})", {}}, true},
      {"410", {"", 410, "{}", {}}, true},
      {"403", {"", 403, R"({"error":{"code":"ErrorAccessDenied"}})", {}}, true},
      {"0 bytes", {"", 200, "", {}}, true},
      {"above the size bound", {"", 200, "Subject: x\r\n\r\n" + big, {}}, true},
      {"500", {"", 500, "{}", {}}, false},
      {"503", {"", 503, "{}", {}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "F" + std::to_string(n), bad = "bad" + std::to_string(n), good = "good" + std::to_string(n);
    ++n;
    fake_.add_folder(folder, folder);
    fake_.add_message(folder, bad, "2024-05-01T08:00:00Z", ms_message(bad));
    fake_.add_message(folder, good, "2024-05-01T09:00:00Z", ms_message(good));
    MsFault fault = c.fault;
    fault.prefix = "/v1.0/me/messages/" + bad + "/$value";
    fake_.fail_next(fault);
    testing::internal::CaptureStderr();
    const std::string first = run({folder});
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.passed_over) {
      EXPECT_EQ(first, "");
      EXPECT_EQ(listed().count(bad), 0u);
      EXPECT_EQ(listed().count(good), 1u);
      EXPECT_NE(err.find("passed over message " + bad + " of folder " + folder + " in account acc-ms: "), std::string::npos) << err;
      EXPECT_EQ(err.find("Mensagem"), std::string::npos);
      // The cursor moved past it: the next run asks nothing for it.
      const std::size_t asked = fetches(bad);
      ASSERT_EQ(run({folder}), "");
      EXPECT_EQ(fetches(bad), asked);
    } else {
      // A fault of the service fails the run; the next one stores the message.
      EXPECT_NE(first, "");
      EXPECT_EQ(listed().count(good), 0u);
      ASSERT_EQ(run({folder}), "");
      EXPECT_EQ(listed().count(bad), 1u);
      EXPECT_EQ(listed().count(good), 1u);
    }
  }
  // Throttled past its retries: a run fault too.
  fake_.add_folder("T", "T");
  fake_.add_message("T", "slow", "2024-05-01T08:00:00Z", ms_message("slow"));
  for (int i = 0; i < 4; ++i) fake_.fail_next({"/v1.0/me/messages/slow/$value", 429, "", {{"Retry-After", "0"}}});
  EXPECT_EQ(run({"T"}), "Microsoft Graph returned 429 Too Many Requests");
  ASSERT_EQ(run({"T"}), "");
  EXPECT_EQ(listed().count("slow"), 1u);
}

TEST_F(GraphSyncTest, AGoneMessageRetiresItsStoredCopy) {
  fake_.add_folder("INBOX", "Caixa de Entrada");
  fake_.add_message("INBOX", "m1", "2024-05-01T08:00:00Z", ms_message("1"));
  ASSERT_EQ(run({"INBOX"}), "");
  ASSERT_EQ(listed().size(), 1u);
  // The feed lists it as changed, but its content is gone by the time it is asked for.
  fake_.add_message("INBOX", "m1", "2024-05-01T08:00:00Z", ms_message("1"));
  fake_.fail_next({"/v1.0/me/messages/m1/$value", 404, "{}", {}});
  testing::internal::CaptureStderr();
  ASSERT_EQ(run({"INBOX"}), "");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(listed().empty());
  // Listed by a later change feed, it is fetched again.
  fake_.add_message("INBOX", "m1", "2024-05-01T08:00:00Z", ms_message("1"));
  ASSERT_EQ(run({"INBOX"}), "");
  EXPECT_EQ(listed().size(), 1u);
}

// ---- a folder too big for its change feed ----

TEST_F(GraphSyncTest, ABigFolderKeepsItsChangesAndStarvesNoOtherFolder) {
  // 5,000 messages since the start date on one delta page, then a small folder listed after it.
  fake_.add_folder("BIG", "Arquivo");
  fake_.add_folder("SMALL", "Processos");
  fake_.set_delta_page_size(6000);
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  for (int i = 0; i < 5000; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2024-%02d-%02dT%02d:00:00Z", 1 + i / 600, 1 + (i / 24) % 25, i % 24);
    fake_.add_message("BIG", "b" + std::to_string(i), when, ms_message("b" + std::to_string(i)));
  }
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  fake_.add_message("SMALL", "s0", "2024-05-01T08:00:00Z", ms_message("s0"));
  ASSERT_EQ(run({"BIG", "SMALL"}), "");
  EXPECT_EQ(listed().count("s0"), 1u) << "the small folder's changes come before the big one's backfill";

  // New mail in both folders is cached in the next run, while the backfill goes on.
  fake_.add_message("BIG", "new-big", "2024-12-01T08:00:00Z", ms_message("new-big"));
  fake_.add_message("SMALL", "new-small", "2024-12-01T08:00:00Z", ms_message("new-small"));
  ASSERT_EQ(run({"BIG", "SMALL"}), "");
  EXPECT_EQ(listed().count("new-big"), 1u);
  EXPECT_EQ(listed().count("new-small"), 1u);

  // A removal in the big folder while its backfill runs.
  fake_.remove_message("BIG", "b4999");
  fake_.remove_message("BIG", "b0");
  int runs = 2;
  while (runs < 200 && listed().size() < 5001) {
    ASSERT_EQ(run({"BIG", "SMALL"}), "");
    ++runs;
  }
  EXPECT_EQ(listed().size(), 5001u);  // 4,998 + new-big + s0 + new-small
  EXPECT_EQ(listed().count("b0"), 0u);
  EXPECT_EQ(listed().count("b4999"), 0u);
  for (int i = 0; i < 5000; i += 97) EXPECT_LE(fetches("b" + std::to_string(i)), 1u) << i;

  // Done: the folder goes on from the kept delta link; nothing is fetched again.
  fake_.clear_log();
  fake_.add_message("BIG", "later", "2024-12-02T08:00:00Z", ms_message("later"));
  ASSERT_EQ(run({"BIG", "SMALL"}), "");
  ASSERT_EQ(run({"BIG", "SMALL"}), "");
  EXPECT_EQ(listed().count("later"), 1u);
  std::size_t content = 0;
  for (const auto& q : fake_.requests()) {
    EXPECT_EQ(q.target.find("/mailFolders/BIG/messages/delta?$select"), std::string::npos) << "started over: " << q.target;
    content += q.target.find("/$value") != std::string::npos;
  }
  EXPECT_EQ(content, 1u);
}

}  // namespace
