// Start dates, search criteria, default folder choice, recognition of returning messages, run gate.

#include "src/email/rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace rules = email::rules;

// Feeds literal inputs to the email rules and compares exact results, largely through tables of
// cases. Dates come first as a strict parser, then as the search and normalising functions, which
// tolerate surrounding spaces and report the same error text. The other rules are checked as plain
// functions of their arguments. The run gate alone carries state from call to call, so the order
// of calls matters there.
TEST(Rules, ParseIsoDate) {
  struct Case {
    const char* text;
    bool ok;
    rules::Date date;
  };
  // Padding with zeros and one leading plus per part are accepted, spaces are not. Years run from
  // 1970 to 9999, and 2100 fails on 29 February because it divides by 100 but not by 400. The
  // month 4294967297 is 2^32 + 1, which would pass as January if it wrapped to 32 bits.
  const std::vector<Case> cases = {
      {"2024-02-29", true, {2024, 2, 29}},  {"2000-02-29", true, {2000, 2, 29}},
      {"2024-1-5", true, {2024, 1, 5}},     {"02024-001-05", true, {2024, 1, 5}},
      {"+2024-+1-+5", true, {2024, 1, 5}},  {"1970-01-01", true, {1970, 1, 1}},
      {"9999-12-31", true, {9999, 12, 31}}, {"2023-02-29", false, {}},
      {"2100-02-29", false, {}},            {"1969-12-31", false, {}},
      {"10000-01-01", false, {}},           {"2024-13-01", false, {}},
      {"2024-00-10", false, {}},            {"2024-04-31", false, {}},
      {"2024-01-00", false, {}},            {"2024-01-05-", false, {}},
      {"2024-01", false, {}},               {"2024/01/05", false, {}},
      {"2024-01-05T00:00", false, {}},      {"", false, {}},
      {" 2024-01-05", false, {}},           {"2024- 01-05", false, {}},
      {"2024-01-0 5", false, {}},           {"2024--1-05", false, {}},
      {"++2024-01-05", false, {}},          {"2024-4294967297-01", false, {}},
      {"2147483648-01-01", false, {}},      {"2024-1e1-01", false, {}},
  };
  for (const Case& c : cases) {
    auto parsed = rules::parse_iso_date(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    // The parsed value is read only when parsing succeeded; a wrong outcome has already been
    // reported by the check above.
    if (c.ok && parsed.ok()) {
      EXPECT_EQ(*parsed, c.date) << c.text;
    }
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error(), "sync date must be YYYY-MM-DD") << c.text;
    }
  }
}

TEST(Rules, SearchCriteriaAndNormalisedDate) {
  EXPECT_EQ(*rules::imap_search_criteria(std::nullopt), "ALL");
  EXPECT_EQ(*rules::imap_search_criteria(std::string("")), "ALL");
  // No-break and ideographic spaces count as blank too, so trimming must go beyond ASCII.
  EXPECT_EQ(*rules::imap_search_criteria(std::string(" \t\u00a0\u3000")), "ALL");
  EXPECT_EQ(*rules::imap_search_criteria(std::string("2024-12-25")), "SINCE 25-Dec-2024");
  // The strict parser refuses outer spaces, so they have to be trimmed before it runs; the day is
  // then padded from 5 to 05.
  EXPECT_EQ(*rules::imap_search_criteria(std::string(" 2024-1-5\n")), "SINCE 05-Jan-2024");
  EXPECT_EQ(rules::imap_search_criteria(std::string("2024-02-30")).error(), "sync date must be YYYY-MM-DD");

  // The star unwraps the result, leaving an optional: no date is a success with an empty value,
  // not an error.
  EXPECT_EQ(*rules::normalize_sync_since(std::nullopt), std::nullopt);
  EXPECT_EQ(*rules::normalize_sync_since(std::string("   ")), std::nullopt);
  EXPECT_EQ(*rules::normalize_sync_since(std::string("  2024-1-5 ")), std::optional<std::string>("2024-01-05"));
  EXPECT_EQ(rules::normalize_sync_since(std::string("5-1-2024")).error(), "sync date must be YYYY-MM-DD");
}

TEST(Rules, ReceivedOnOrAfter) {
  EXPECT_TRUE(rules::received_on_or_after("", "2024-01-05"));
  // Nine bytes are too few to hold a date, so the message is let through although the text would
  // sort before the limit.
  EXPECT_TRUE(rules::received_on_or_after("2024-01-0", "2024-01-05"));
  // The first ten bytes equal the limit, and the limit day itself is included.
  EXPECT_TRUE(rules::received_on_or_after("2024-01-05T00:00:00Z", "2024-01-05"));
  EXPECT_FALSE(rules::received_on_or_after("2024-01-04T23:59:59Z", "2024-01-05"));
  EXPECT_TRUE(rules::received_on_or_after("2024-02-01T00:00:00Z", "2024-01-05"));
  // The tenth byte may cut a character in two; bytes are compared all the same.
  EXPECT_TRUE(rules::received_on_or_after("2024-01-0\xc3\xa9", "2024-01-05"));
  EXPECT_FALSE(rules::received_on_or_after("2024-01-05T", "2024-01-05X"));  // a prefix orders first
}

TEST(Rules, FolderCheckedByDefault) {
  struct Case {
    const char* name;
    bool junk;
    bool trash;
    bool checked;
  };
  // The part after the last dot or slash decides, so Trash.Old is judged as Old and stays checked.
  // It must match as a whole, apart from case and outer spaces: Junk E-mail does not count as
  // junk. Either flag alone unchecks even Inbox.
  const std::vector<Case> cases = {
      {"INBOX.Junk", false, false, false},
      {"Lists/Spam", false, false, false},
      {"Deleted Items", false, false, false},
      {"  Trash \t", false, false, false},
      {"Itens Exclu\u00eddos", false, false, false},
      {"LIXO ELETR\u00d3NICO", false, false, false},
      {"Correio N\u00e3o Solicitado", false, false, false},
      {"Junk E-mail", false, false, true},
      {"Archive/", false, false, true},
      {"Trash.Old", false, false, true},
      {"Inbox", false, false, true},
      {"Inbox", true, false, false},
      {"Inbox", false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules::folder_checked_by_default(c.name, c.junk, c.trash), c.checked) << c.name;
  }
}

TEST(Rules, ReconcileVanished) {
  using rules::StoredIdentity;
  // All three share one id once brackets and case are dropped, so the sender decides; p2 and p3
  // both fit Ana, which makes list order visible.
  const std::vector<StoredIdentity> candidates = {
      {"p1", "<ABC.123@x>", "other@example.pt", true},
      {"p2", "abc.123@x", " Ana@Example.PT ", true},
      {"p3", "abc.123@x", "ana@example.pt", true},
  };
  // Brackets and case of the new id and ASCII case of the senders do not matter; the first full match wins.
  EXPECT_EQ(rules::reconcile_vanished(candidates, " <ABC.123@X> ", "ana@example.pt"), "p2");
  EXPECT_EQ(rules::reconcile_vanished(candidates, "abc.123@x", "OTHER@example.pt"), "p1");
  EXPECT_EQ(rules::reconcile_vanished(candidates, "abc.123@x", "nobody@example.pt"), std::nullopt);
  EXPECT_EQ(rules::reconcile_vanished(candidates, "", "ana@example.pt"), std::nullopt);
  // An id of nothing but brackets identifies no message, just like an empty one.
  EXPECT_EQ(rules::reconcile_vanished(candidates, "<<>>", "ana@example.pt"), std::nullopt);
  EXPECT_EQ(rules::reconcile_vanished({}, "abc.123@x", "ana@example.pt"), std::nullopt);
  // Spaces just inside the brackets stay part of the id.
  EXPECT_EQ(rules::reconcile_vanished(candidates, "< abc.123@x >", "ana@example.pt"), std::nullopt);
  // A candidate no longer marked vanished is passed over.
  EXPECT_EQ(rules::reconcile_vanished({{"p9", "id@x", "a@x", false}}, "id@x", "a@x"), std::nullopt);
  // A non-ASCII capital in the stored id never matches the lower-cased key.
  EXPECT_EQ(rules::reconcile_vanished({{"p4", "\u00c9t\u00e9@x", "a@x", true}}, "\u00c9t\u00e9@x", "a@x"),
            std::nullopt);
  // The incoming id is lower-cased beyond ASCII, so its capitals become the small letters already
  // stored in p5.
  EXPECT_EQ(rules::reconcile_vanished({{"p5", "\u00e9t\u00e9@x", "a@x", true}}, "\u00c9T\u00c9@X", "a@x"), "p5");
}

TEST(RunGate, AdmitsOneRunPerAccount) {
  rules::RunGate gate;
  EXPECT_TRUE(gate.try_start("acc"));
  EXPECT_FALSE(gate.try_start("acc"));
  EXPECT_TRUE(gate.try_start("ACC"));  // ids differing in case are different accounts
  gate.finish("acc");
  EXPECT_TRUE(gate.try_start("acc"));
  // Finishing an account that never started must be harmless.
  gate.finish("never-started");

  // Of many runs starting at once for one account, exactly one is admitted.
  rules::RunGate racing;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // No thread calls finish, so the account stays taken and late threads are refused too, even
      // if they never overlap the winner.
      if (racing.try_start("same")) admitted++;
    });
  }
  // Joining first makes the count final and keeps the captured locals alive while threads use
  // them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
