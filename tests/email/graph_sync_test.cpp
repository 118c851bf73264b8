// Microsoft 365 folders synchronised run by run into a real cache file against the fake Microsoft
// services: moved messages, messages sharing one received second, pages larger than asked for and
// served in any order, one message that cannot be had, and a folder too big for its change feed.

#include <gtest/gtest.h>

#include <set>

#include "tests/email/graph_sync_support.h"

namespace {

using email_test::GraphSyncTest;
using email_test::ms_message;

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

}  // namespace
