// The framework pieces that need no window: origin decision, folders, task pool, answers, locks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/json_depth.h"
#include "framework/fair_mutex.h"
#include "framework/origin.h"
#include "framework/paths.h"
#include "framework/responder.h"
#include "framework/task_runtime.h"
#include "platform/url/url.h"

namespace {

// Checks framework pieces directly, without a window or event loop. The origin and JSON depth
// tests run tables of inputs through a function and print the failing input. The path test sets
// process environment variables first and then compares the resolved folders. The task pool,
// responder and mutex tests start real threads and meet again through atomics, condition variables
// or joins, so their results are read only after the threads have done the counted work.
TEST(Origin, LocalContentIsTheFrontEndOriginWhateverThePath) {
  const auto release = *platform::url::parse("https://app.example.pt/", platform::url::Reading::decision);
  const auto dev = *platform::url::parse("http://localhost:3001/", platform::url::Reading::decision);
  struct Case {
    const platform::url::Url* frontend;
    const char* page;
    bool local;
  } cases[] = {
      {&release, "https://app.example.pt/", true},
      {&release, "https://app.example.pt/cases/12?tab=acts#top", true},
      {&release, "https://APP.example.pt:443/x", true},
      {&release, "http://app.example.pt/", false},
      {&release, "https://app.example.pt:8443/", false},
      {&release, "https://other.example.pt/", false},
      {&release, "http://localhost:3001/", false},
      {&dev, "http://localhost:3001/anything", true},
      {&dev, "http://localhost:3002/", false},
      {&dev, "http://127.0.0.1:3001/", false},
      {&dev, "https://app.example.pt/", false},
      {&release, "quendra://localhost/index.html", true},
      {&release, "about:blank", false},
      {&release, "", false},
  };
  for (const auto& c : cases) {
    auto o = framework::classify_origin(c.page, *c.frontend);
    EXPECT_EQ(o.local, c.local) << c.page;
    EXPECT_EQ(o.url, c.page);
  }
  // The extra scheme list makes a scheme local that does not match the front end's own origin.
  EXPECT_TRUE(framework::classify_origin("myscheme://x/", release, {"myscheme"}).local);
}

TEST(Paths, FollowTheXdgVariables) {
  ::setenv("HOME", "/home/lawyer", 1);
  ::setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // The variables are set before this object is built, so the expectations hold whether it reads
  // them now or on resolve.
  framework::AppPaths paths("tech.ostvik.quendra");
  EXPECT_EQ(*paths.resolve(framework::BaseDirectory::AppCache), "/xdg/cache/tech.ostvik.quendra");
  // XDG_DATA_HOME holds a relative path, which is ignored, so the default under HOME applies.
  EXPECT_EQ(*paths.resolve(framework::BaseDirectory::AppData), "/home/lawyer/.local/share/tech.ostvik.quendra");
  EXPECT_EQ(*paths.resolve(framework::BaseDirectory::AppConfig), "/home/lawyer/.config/tech.ostvik.quendra");
  EXPECT_EQ(*paths.resolve(framework::BaseDirectory::AppLog), "/home/lawyer/.local/share/tech.ostvik.quendra/logs");
  EXPECT_EQ(*paths.resolve(framework::BaseDirectory::Home), "/home/lawyer");
  EXPECT_EQ(*paths.resolve(framework::BaseDirectory::Download), "/home/lawyer/Downloads");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto runtime = paths.resolve(framework::BaseDirectory::Runtime);
  // ASSERT stops the test here, because error() is read next and needs a failed result.
  ASSERT_FALSE(runtime.ok());
  EXPECT_EQ(runtime.error(), "unknown path");
  EXPECT_EQ(framework::directory_for_variable("APPCACHE"), framework::BaseDirectory::AppCache);
  EXPECT_EQ(framework::directory_for_variable("appcache"), std::nullopt);
}

TEST(TaskRuntime, GrowsWhileEveryWorkerWaits) {
  // More tasks than processors, each waiting for all the others: only a pool that grows finishes.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) + 6;
  // Shared with the tasks, which still unlock the mutex after the test has seen them finish.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> finished{0};
  };
  auto s = std::make_shared<Shared>();
  for (int i = 0; i < n; ++i) {
    framework::spawn_task([s, n] {
      std::unique_lock<std::mutex> g(s->m);
      ++s->started;
      s->cv.notify_all();
      // Waiting releases the mutex, so the next task can enter and count itself. The time limit
      // turns a pool that does not grow into a failure instead of a hang.
      s->cv.wait_for(g, std::chrono::seconds(20), [&] { return s->started == n; });
      // This also counts a task whose wait timed out, so the proof of growth is started reaching
      // n, not this counter.
      ++s->finished;
    });
  }
  std::unique_lock<std::mutex> g(s->m);
  ASSERT_TRUE(s->cv.wait_for(g, std::chrono::seconds(20), [&] { return s->started == n; }));
  // The tasks must take the mutex again to leave their wait; holding it here would keep finished
  // at 0.
  g.unlock();
  // Polls for at most 200 x 10 ms, about two seconds.
  for (int i = 0; i < 200 && s->finished.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s->finished.load(), n);
}

TEST(Responder, OneAnswerFromManyThreads) {
  std::atomic<int> replies{0};
  framework::Responder r([&](framework::Reply) { ++replies; });
  std::vector<std::thread> threads;
  // Odd i rejects and even i resolves, so four of each race for the single reply; i is copied
  // because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { i % 2 ? r.reject("e") : r.resolve(i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(replies.load(), 1);
  EXPECT_TRUE(r.answered());
}

TEST(FairMutex, WaitersAreServedInOrder) {
  framework::FairMutex mutex;
  // Held while the threads start, so that all five have to queue.
  mutex.lock();
  std::vector<int> order;
  // Guards the vector separately, so recording does not rely on the mutex being tested.
  std::mutex order_lock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      mutex.lock();
      {
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(i);
      }
      mutex.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let thread i queue before i+1
  }
  mutex.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  // One level past the default limit: 257 is too deep, 256 still passes.
  const std::string deep_257 = std::string(257, '[') + std::string(257, ']');
  const std::string deep_256 = std::string(256, '[') + std::string(256, ']');
  struct Case {
    std::string text;
    bool too_deep;
  } cases[] = {
      {deep_256, false},
      {deep_257, true},
      {"{\"a\":" + std::string(256, '{') + "}", true},  // objects and arrays count alike
      {"[\"" + std::string(300, '[') + "\"]", false},  // brackets inside a string
      {"[\"\\\"" + std::string(300, '[') + "\"]", false},  // after an escaped quote, still inside
      {std::string(300, ']') + "[[]]", false},  // stray closers do not lend depth
      {std::string(200000, '['), true},
      {"", false},
  };
  // Only the first 40 characters are printed, as one text is 200000 long.
  for (const auto& c : cases) EXPECT_EQ(framework::nests_deeper_than(c.text), c.too_deep) << c.text.substr(0, 40);
  // The limit itself is allowed: three levels pass a limit of 3, four do not.
  EXPECT_FALSE(framework::nests_deeper_than("[[[]]]", 3));
  EXPECT_TRUE(framework::nests_deeper_than("[[[[]]]]", 3));
}

}  // namespace
