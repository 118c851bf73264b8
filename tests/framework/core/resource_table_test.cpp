/*
 * Drives the resource table through a resource's life: it goes in as a shared pointer, is known by
 * a numeric id, and leaves by `close`, which also closes it, or by `take`, which does not. Small
 * resource types are used, one of them counting its closes so that a test can tell the two exits
 * apart. The other tests check that ids stay distinct across threads and which JSON values are
 * read as an id.
 */
#include "framework/resource_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace framework {
namespace {

/// Counts how often it was closed.
struct Counting : Resource {
  // Points at a counter in the test, which stays readable after the table has let go of the
  // resource.
  std::atomic<int>* closes;
  explicit Counting(std::atomic<int>* c) : closes(c) {}
  void close() override { ++*closes; }
};

// Adds nothing of its own; it serves as a second type for the typed lookup.
struct Other : Resource {};

TEST(ResourceTable, CloseRemovesAndClosesOnceAndUnknownIdsAreErrors) {
  ResourceTable table;
  std::atomic<int> closes{0};
  ResourceId rid = table.add(std::make_shared<Counting>(&closes));
  EXPECT_NE(rid, 0u);
  ASSERT_NE(table.get(rid), nullptr);

  ASSERT_TRUE(table.close(rid).ok());
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(table.get(rid), nullptr);

  base::Result<void> again = table.close(rid);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "resource id " + std::to_string(rid) + " is invalid");
  EXPECT_EQ(closes.load(), 1);
  EXPECT_FALSE(table.close(987654).ok());
}

TEST(ResourceTable, TypedLookupRefusesOtherKinds) {
  ResourceTable table;
  std::atomic<int> closes{0};
  ResourceId a = table.add(std::make_shared<Counting>(&closes));
  ResourceId b = table.add(std::make_shared<Other>());
  EXPECT_TRUE(table.get_as<Counting>(a).ok());
  auto wrong = table.get_as<Counting>(b);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "resource id " + std::to_string(b) + " is invalid");
  // take() hands the resource over without closing it.
  EXPECT_NE(table.take(a), nullptr);
  EXPECT_EQ(closes.load(), 0);
  // What is left is `b`: the refused typed lookup did not remove it.
  EXPECT_EQ(table.size(), 1u);
}

TEST(ResourceTable, IdsStayUniqueUnderConcurrentUseAndAreNotReused) {
  ResourceTable table;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<ResourceId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread appends to its
    // own inner vector, and the outer one is sized before the threads start, so `got` needs no
    // lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ResourceId rid = table.add(std::make_shared<Other>());
        got[t].push_back(rid);
        if (i % 2) {
          ASSERT_TRUE(table.close(rid).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<ResourceId> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread closes its odd rounds, 250 of 500, which leaves 8 * 250 = 2000 entries.
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kThreads * kEach / 2));
  // A closed id is not handed out again.
  EXPECT_EQ(all.count(table.add(std::make_shared<Other>())), 0u);
}

TEST(ResourceTable, ReadsIdsFromJson) {
  struct Case {
    Json value;
    bool ok;
  };
  // Ids run from 1 to 2^32 - 1. The float 2.0 passes because its value is whole; 2.5 and the
  // string "3" do not.
  const Case cases[] = {{1, true},     {4294967295ull, true}, {0, false},         {-1, false},
                        {4294967296ull, false}, {2.0, true},  {2.5, false},       {"3", false},
                        {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(resource_id_from_json(c.value).ok(), c.ok) << c.value.dump();
  }
}

}  // namespace
}  // namespace framework
