// Watching real folders: each kind of change arrives as one "fs-watch" event, a whole-file write
// as one "modify" of its target with its temporary unseen, folders made later inside a recursive
// watch are watched too, and nothing arrives once the watch is closed.

#include "framework/plugins/fs_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/atomic_write.h"
#include "tests/support/headless_app_fixture.h"

namespace {

namespace fs = std::filesystem;
using framework::Json;

class FsWatchTest : public test_support::HeadlessAppTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("quendra-watch"));
    dir_ = root_ / "watched";
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
    framework::AppContext ctx;
    ctx.configuration.identifier = "tech.ostvik.quendra";
    start_app(std::move(ctx));
  }
  /// Waits for an event of the watch of that kind for that path.
  bool seen(framework::ResourceId rid, const std::string& kind, const fs::path& path) {
    return wait_event("fs-watch", [&](const Json& p) {
             return p["rid"] == rid && p["kind"] == kind && p["paths"] == Json::array({path.string()});
           }).has_value();
  }
  std::size_t count_events() {
    std::lock_guard<std::mutex> g(events_lock_);
    return events_.size();
  }
  fs::path dir_;
};

TEST_F(FsWatchTest, ReportsEachKindOfChangeUntilClosed) {
  auto rid = framework::plugins::watch_paths(app_, {dir_}, true);
  ASSERT_TRUE(rid) << rid.error();
  write(dir_ / "a.txt", "a");
  EXPECT_TRUE(seen(*rid, "create", dir_ / "a.txt"));
  const std::string text = "whole";
  ASSERT_TRUE(framework::write_file_atomically(dir_ / "a.txt", reinterpret_cast<const std::uint8_t*>(text.data()),
                                                        text.size(), {}));
  EXPECT_TRUE(seen(*rid, "modify", dir_ / "a.txt"));
  fs::rename(dir_ / "a.txt", dir_ / "b.txt");
  EXPECT_TRUE(seen(*rid, "rename", dir_ / "b.txt"));
  fs::create_directories(dir_ / "later");
  EXPECT_TRUE(seen(*rid, "create", dir_ / "later"));
  write(dir_ / "later/inner.txt", "i");
  EXPECT_TRUE(seen(*rid, "create", dir_ / "later/inner.txt"));
  fs::remove(dir_ / "b.txt");
  EXPECT_TRUE(seen(*rid, "remove", dir_ / "b.txt"));
  {
    std::lock_guard<std::mutex> g(events_lock_);
    for (const auto& [name, payload] : events_)
      EXPECT_EQ(payload["paths"][0].get<std::string>().find(".part."), std::string::npos) << payload;
  }

  ASSERT_TRUE(framework::resources(app_).close(*rid));
  const std::size_t before = count_events();
  write(dir_ / "after.txt", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count_events(), before);
}

TEST_F(FsWatchTest, APathThatCannotBeWatchedIsAnError) {
  auto rid = framework::plugins::watch_paths(app_, {dir_ / "none"}, false);
  ASSERT_FALSE(rid);
  EXPECT_EQ(rid.error(), "failed to watch " + (dir_ / "none").string() + ": No such file or directory");
}

}  // namespace
