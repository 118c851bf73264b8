// The store plug-in: entries survive a save and a fresh plug-in's load, saves are whole, names stay
// inside the application data folder, and bad input is answered with a clear error.

#include <gtest/gtest.h>

#include "framework/plugins/store.h"
#include "framework/resource_table.h"
#include "tests/framework/plugins/files_fixture.h"

namespace {

using namespace files_test;

// Drives the store plug-in by command name, as the front end would: load answers a resource id,
// and the later commands pass that id back as rid. Changes stay in memory until save writes them
// to a file under data_, so the tests read that file, or load it with a second plug-in, to see
// what was kept. Other tests post calls without waiting, to check that they run in order and are
// finished before the plug-in is gone. The ok helper reports a failed command with its name and
// error and hands back the value.
class StorePluginTest : public FilesFixture {
 protected:
  std::unique_ptr<framework::Plugin> store_ = framework::plugins::make_store_plugin();
  Json ok(framework::Plugin& p, const std::string& command, Json args) {
    auto a = call(p, command, std::move(args));
    EXPECT_TRUE(a.ok()) << command << ": " << a.error;
    return a.value;
  }
};

TEST_F(StorePluginTest, EntriesPersistAcrossSaveAndAFreshLoad) {
  Json rid = ok(*store_, "load", {{"path", "settings.json"}});
  ok(*store_, "set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}});
  ok(*store_, "set", {{"rid", rid}, {"key", "recent"}, {"value", {1, 2, 3}}});
  // Setting a key again replaces its value but not its position, so keys still answers "theme"
  // before "recent".
  ok(*store_, "set", {{"rid", rid}, {"key", "theme"}, {"value", "light"}});  // keeps its place
  EXPECT_EQ(ok(*store_, "keys", {{"rid", rid}}), Json({"theme", "recent"}));
  // get_store finds a store that is already loaded and answers the same id that load gave.
  EXPECT_EQ(ok(*store_, "get_store", {{"path", "settings.json"}}), rid);
  ok(*store_, "save", {{"rid", rid}});

  // A fresh process: a new plug-in reads the file back.
  auto again = framework::plugins::make_store_plugin();
  // The resource table belongs to app_, which both plug-ins share, so the old store is closed by
  // hand before the file is loaded again.
  ASSERT_TRUE(framework::resources(app_).close(rid.get<framework::ResourceId>()).ok());
  Json rid2 = ok(*again, "load", {{"path", "settings.json"}});
  EXPECT_EQ(ok(*again, "get", {{"rid", rid2}, {"key", "theme"}}), Json({{"value", "light"}, {"exists", true}}));
  EXPECT_EQ(ok(*again, "entries", {{"rid", rid2}}), Json::parse(R"([["theme","light"],["recent",[1,2,3]]])"));
  EXPECT_EQ(ok(*again, "length", {{"rid", rid2}}), 2);
  EXPECT_EQ(ok(*again, "values", {{"rid", rid2}}), Json::parse(R"(["light",[1,2,3]])"));

  // Unsaved changes go away on reload; an unknown key is absent, not an error.
  ok(*again, "set", {{"rid", rid2}, {"key", "draft"}, {"value", true}});
  // delete answers whether there was something to remove: true for "theme", false for a key that
  // was never set.
  EXPECT_EQ(ok(*again, "delete", {{"rid", rid2}, {"key", "theme"}}), true);
  EXPECT_EQ(ok(*again, "delete", {{"rid", rid2}, {"key", "never"}}), false);
  // Neither the new "draft" nor the removal of "theme" was saved, so reading the file again undoes
  // both.
  ok(*again, "reload", {{"rid", rid2}});
  EXPECT_EQ(ok(*again, "has", {{"rid", rid2}, {"key", "draft"}}), false);
  EXPECT_EQ(ok(*again, "has", {{"rid", rid2}, {"key", "theme"}}), true);
  // The exists flag is what tells an absent key from one whose stored value is null.
  EXPECT_EQ(ok(*again, "get", {{"rid", rid2}, {"key", "nope"}}), Json({{"value", nullptr}, {"exists", false}}));
}

TEST_F(StorePluginTest, DefaultsClearAndReset) {
  // The folder "prefs" is not made here, so the save further down also has to create it.
  Json rid = ok(*store_, "load", {{"path", "prefs/app.json"}, {"options", {{"defaults", {{"lang", "pt"}}}}}});
  EXPECT_EQ(ok(*store_, "get", {{"rid", rid}, {"key", "lang"}})["value"], "pt");
  // clear removes the defaults along with the rest, and the length falls to 0. reset then brings
  // the defaults back.
  ok(*store_, "clear", {{"rid", rid}});
  EXPECT_EQ(ok(*store_, "length", {{"rid", rid}}), 0);
  ok(*store_, "reset", {{"rid", rid}});
  EXPECT_EQ(ok(*store_, "keys", {{"rid", rid}}), Json({"lang"}));
  ok(*store_, "save", {{"rid", rid}});
  EXPECT_EQ(Json::parse(read(data_ / "prefs/app.json")), Json({{"lang", "pt"}}));
  // The file must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(data_ / "prefs/app.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StorePluginTest, SaveReplacesTheFileWhole) {
  Json rid = ok(*store_, "load", {{"path", "big.json"}});
  ok(*store_, "set", {{"rid", rid}, {"key", "v"}, {"value", 1}});
  ok(*store_, "save", {{"rid", rid}});
  // Asks for the inode number afresh at each call, so that the values before and after the second
  // save can be compared.
  const auto inode = [&] {
    struct stat st;
    ::stat((data_ / "big.json").c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  // The value is 1 MiB of text, so the second save writes far more than the first.
  ok(*store_, "set", {{"rid", rid}, {"key", "v"}, {"value", std::string(1 << 20, 'x')}});
  ok(*store_, "save", {{"rid", rid}});
  EXPECT_NE(inode(), before);  // a new file renamed over the old one, never rewritten in place
  int entries = 0;
  // Counts every name in the data folder except big.json, so a temporary file shows up whatever it
  // is called.
  for (auto& e : fs::directory_iterator(data_)) entries += e.path().filename() != "big.json";
  EXPECT_EQ(entries, 0) << "a temporary file was left behind";
}

TEST_F(StorePluginTest, CallsTakeEffectInTheOrderMade) {
  Json rid = ok(*store_, "load", {{"path", "order.json"}});
  // Issue many calls without waiting for their answers.
  std::vector<std::future<framework::Reply>> answers;
  for (int i = 0; i < 200; ++i) {
    // The promise is shared with the callback, because the answer may arrive after this turn of
    // the loop has ended.
    auto promise = std::make_shared<std::promise<framework::Reply>>();
    answers.push_back(promise->get_future());
    framework::InvokeCall c;
    c.command = "set";
    c.args = {{"rid", rid}, {"key", "n"}, {"value", i}};
    c.app = app_;
    c.responder = framework::Responder([promise](framework::Reply r) { promise->set_value(std::move(r)); });
    // A true result says that the plug-in took the command. The outcome itself comes later through
    // the responder.
    ASSERT_TRUE(store_->handle(c));
  }
  // The wait is bounded, so a lost answer fails the test instead of hanging it.
  for (auto& a : answers) ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The values run from 0 to 199 under one key, so another number here would mean that an earlier
  // call ran after the last one.
  EXPECT_EQ(ok(*store_, "get", {{"rid", rid}, {"key", "n"}})["value"], 199);
}

TEST_F(StorePluginTest, CallsQueuedWhenThePluginGoesAwayStillRun) {
  Json rid = ok(*store_, "load", {{"path", "exit.json"}});
  auto post = [&](const std::string& command, Json args) {
    framework::InvokeCall c;
    c.command = command;
    c.args = std::move(args);
    c.app = app_;
    // The answers are dropped, since this test looks just at the file that is left behind.
    c.responder = framework::Responder([](framework::Reply) {});
    ASSERT_TRUE(store_->handle(c));
  };
  for (int i = 0; i < 500; ++i) post("set", {{"rid", rid}, {"key", "n"}, {"value", i}});
  post("save", {{"rid", rid}});
  // Destroyed with work queued, as at exit: the queue's worker must neither outlive the plug-in
  // (a use after free under the sanitizers) nor drop the save.
  store_.reset();
  // The file is read straight after reset, so the destructor must have waited for the queue. The
  // 499 shows that the save came after all 500 sets.
  EXPECT_EQ(Json::parse(read(data_ / "exit.json")), Json({{"n", 499}}));
}

TEST_F(StorePluginTest, BadInputIsRefusedAndTouchesNothing) {
  write(data_ / "broken.json", "{not json");
  // The braces enclose 100000 nested arrays, far beyond the limit of 256. The depth has to be
  // refused with an error, because a parser that recurses once for each level could run out of
  // stack.
  write(data_ / "deep.json", "{\"k\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // The paths are refused for their text alone, before any file matters, while broken.json and
  // deep.json exist and are refused for their content.
  const std::vector<Case> cases = {
      {"load", {{"path", "/etc/passwd"}}, "invalid store path /etc/passwd: the path must be relative to the application data folder"},
      {"load", {{"path", "../escape.json"}}, "invalid store path ../escape.json: the path must not contain \"..\""},
      {"load", {{"path", "a/../../b.json"}}, "invalid store path a/../../b.json: the path must not contain \"..\""},
      {"load", {{"path", ""}}, "invalid store path : the path is empty"},
      {"load", {{"path", std::string("a\0b", 3)}}, "invalid store path: the path contains a NUL byte"},
      {"load", {{"path", "broken.json"}}, "failed to load store " + (data_ / "broken.json").string() + ": the file is not a JSON object"},
      {"load", {{"path", "deep.json"}}, "failed to load store " + (data_ / "deep.json").string() + ": the file must not nest deeper than 256 levels"},
      {"load", Json::object(), "invalid args `path` for command `load`: command load missing required key path"},
      {"load", {{"path", "k.json"}, {"options", {{"createNew", "yes"}}}},
       "invalid args `options` for command `load`: invalid type: string \"yes\", expected a boolean"},
      {"load", {{"path", "k.json"}, {"options", {{"defaults", {1}}}}},
       "invalid args `options` for command `load`: invalid type: sequence, expected a map"},
      {"get", {{"rid", 999999}, {"key", "x"}}, "resource id 999999 is invalid"},
      {"set", {{"rid", "one"}, {"key", "x"}}, "invalid args `rid` for command `set`: expected a resource id"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(*store_, c.command, c.args).error, c.error) << c.command << " " << c.args;
  // A file that can't be read as a store keeps its bytes, so the user's data is still there to be
  // repaired.
  EXPECT_EQ(read(data_ / "broken.json"), "{not json");
  EXPECT_FALSE(fs::exists(data_.parent_path() / "escape.json"));

  // The two refused loads that named k.json left nothing in the way of this one.
  Json rid = ok(*store_, "load", {{"path", "k.json"}});
  EXPECT_EQ(call(*store_, "set", {{"rid", rid}, {"key", 5}}).error, "invalid args `key` for command `set`: invalid type: integer `5`, expected a string");

  // A link in the data folder that leads out of it.
  fs::create_symlink(root_, data_ / "out");
  EXPECT_EQ(call(*store_, "load", {{"path", "out/x.json"}}).error,
            "invalid store path out/x.json: the path leaves the application data folder");
}

}  // namespace
