// Random Microsoft 365 histories against the fake Microsoft services, synchronised run by run into
// a real cache file: messages are added, deleted and moved between two selected folders while the
// runs go on, many share one received second, pages come larger than asked for and shuffled, the
// budgets vary, and one history has a folder too big for its first delta page. Once the mailbox
// stops changing, within 2,000 runs in all, every message the two folders hold is listed exactly
// once, in its folder, and nothing else is listed.

#include <gtest/gtest.h>

#include <random>

#include "tests/email/graph_sync_support.h"

namespace {

using email_test::ms_message;

struct History {
  unsigned seed;
  std::size_t big;  ///< messages of folder A on its first delta page before the history starts
};

void PrintTo(const History& h, std::ostream* os) { *os << "seed " << h.seed << ", big folder " << h.big; }

class GraphHistory : public email_test::GraphSyncTest, public ::testing::WithParamInterface<History> {
 protected:
  /// What the listing should be: every message the server holds in A or B, by its folder's name.
  std::map<std::string, std::string> expected() {
    std::map<std::string, std::string> out;
    for (const std::string& id : fake_.folder_messages("A")) out[id] = "Caixa de Entrada";
    for (const std::string& id : fake_.folder_messages("B")) out[id] = "Caixa de Entrada/Processos";
    return out;
  }

  void play(unsigned seed, std::size_t big) {
    std::mt19937 random(seed);
    auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    fake_.add_folder("A", "Caixa de Entrada", "", "inbox");
    fake_.add_folder("B", "Processos", "A");
    fake_.add_folder("C", "Outros");  // not selected
    fake_.set_delta_page_size(big ? 6000 : 5 + pick(40));
    fake_.honour_max_page_size(!big && pick(2) == 0);
    fake_.shuffle_pages(seed);

    // Received times drawn from few seconds, so that many share one.
    auto when = [&](std::size_t n) {
      char text[32];
      const std::size_t s = pick(n);
      std::snprintf(text, sizeof text, "2024-%02zu-%02zuT%02zu:00:%02zuZ", 1 + s % 9, 1 + s % 27, s % 24, s % 3);
      return std::string(text);
    };
    std::size_t serial = 0;
    std::vector<std::string> ids;
    auto add = [&](const std::string& folder, std::size_t seconds) {
      const std::string id = "AAMk" + std::to_string(seed) + "-" + std::to_string(serial++) + "=";
      fake_.add_message(folder, id, when(seconds), ms_message(id));
      ids.push_back(id);
    };
    for (std::size_t i = 0; i < big; ++i) add("A", 4000);
    for (std::size_t i = 0; i < 60; ++i) add(pick(2) ? "A" : "B", 12);
    for (int i = 0; i < 5; ++i) add("C", 12);

    const std::vector<std::string> selection = {"B", "A"};
    std::size_t runs = 0;
    for (int round = 0; round < 60; ++round) {
      // A few changes, then a run with a random budget.
      for (std::size_t n = pick(4); n > 0; --n) {
        const std::size_t op = pick(10);
        auto held = [&](const std::string& f) { return fake_.folder_messages(f); };
        if (op < 4) {
          add(pick(2) ? "A" : "B", 12);
        } else if (op < 6) {
          const std::string from = pick(2) ? "A" : "B";
          const auto in = held(from);
          if (!in.empty()) fake_.remove_message(from, in[pick(in.size())]);
        } else {
          const std::string from = pick(2) ? "A" : "B", to = from == "A" ? "B" : "A";
          const auto in = held(from);
          if (!in.empty()) fake_.move_message(from, to, in[pick(in.size())]);
        }
      }
      ASSERT_EQ(run(selection, 1 + pick(40)), "") << "seed " << seed << " round " << round;
      ++runs;
    }
    // The mailbox rests: the runs catch up.
    const auto want = expected();
    while (runs < 2000 && listed() != want) {
      ASSERT_EQ(run(selection, 1 + pick(40)), "") << "seed " << seed;
      ++runs;
    }
    EXPECT_EQ(listed(), want) << "seed " << seed << " after " << runs << " runs";
    // And it stays so.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run(selection, 1 + pick(40)), "");
    EXPECT_EQ(listed(), want) << "seed " << seed;
  }
};

TEST_P(GraphHistory, EveryHeldMessageIsListedOnceInItsFolder) { play(GetParam().seed, GetParam().big); }

INSTANTIATE_TEST_SUITE_P(Seeded, GraphHistory,
                         ::testing::Values(History{1, 0}, History{2, 0}, History{3, 0}, History{4, 0}, History{5, 0},
                                           History{6, 5000}));

}  // namespace
