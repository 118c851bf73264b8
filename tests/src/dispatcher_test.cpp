/*
 * Checks how a command call travels from its JSON arguments to its reply. A name is looked up in
 * the command table, the arguments are read in the order the table gives, and the dispatcher then
 * runs the handler, either on the calling thread or on a worker. Replies are caught in a small
 * collector that can be waited on, because a worker's answer may come after the dispatcher has
 * returned. That collector has to outlive the call, since the responder writes straight into it.
 */
#include "src/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using framework::Json;

struct ReadCase {
  const char* command;
  const char* args_json;  // null: a raw byte body
  const char* expected_error;  // null: the reading succeeds
};

// Fixes the exact error texts, which name the argument, the command and the cause. The first
// argument that fails in table order is the one reported. Optional ones may be absent or null, as
// "folder" is in the first two rows. Integers must be written as integers: 2.0 and 2e0 are both
// refused as floating point, and 9223372036854775807 is the last value that fits i64.
TEST(ReadArgs, TableOfCases) {
  const ReadCase cases[] = {
      {"email_list_messages", R"({"accountId":"a"})", nullptr},
      {"email_list_messages", R"({"accountId":"a","folder":null})", nullptr},
      {"email_list_messages", R"({"accountId":"a","folder":3})",
       "invalid args `folder` for command `email_list_messages`: invalid type: integer `3`, expected a string"},
      {"email_list_messages", R"({})",
       "invalid args `accountId` for command `email_list_messages`: command email_list_messages missing required key accountId"},
      {"set_file_readonly", R"({"path":"/x","readonly":"true"})",
       "invalid args `readonly` for command `set_file_readonly`: invalid type: string \"true\", expected a boolean"},
      {"email_read_attachment", R"({"accountId":"a","providerMessageId":"p","ordinal":2})", nullptr},
      {"email_read_attachment", R"({"accountId":"a","providerMessageId":"p","ordinal":-7})", nullptr},
      {"email_read_attachment", R"({"accountId":"a","providerMessageId":"p","ordinal":2.0})",
       "invalid args `ordinal` for command `email_read_attachment`: invalid type: floating point `2.0`, expected i64"},
      {"email_read_attachment", R"({"accountId":"a","providerMessageId":"p","ordinal":2e0})",
       "invalid args `ordinal` for command `email_read_attachment`: invalid type: floating point `2.0`, expected i64"},
      {"email_set_interval", R"({"accountId":"a","seconds":9223372036854775807})", nullptr},
      {"email_set_interval", R"({"accountId":"a","seconds":9223372036854775808})",
       "invalid args `seconds` for command `email_set_interval`: invalid value: integer `9223372036854775808`, expected i64"},
      // host is read before folderIds, so it is the one reported
      {"email_commit_mailbox", R"({"provider":"imap","address":"a","username":"u","password":"p"})",
       "invalid args `host` for command `email_commit_mailbox`: command email_commit_mailbox missing required key host"},
      {"email_commit_mailbox",
       R"({"pendingId":null,"provider":"imap","address":"a","host":"h","username":"u","password":"p","folderIds":["INBOX"]})",
       nullptr},
      {"email_commit_mailbox",
       R"({"provider":"imap","address":"a","host":"h","username":"u","password":"p","folderIds":["INBOX",1]})",
       "invalid args `folderIds` for command `email_commit_mailbox`: invalid type: integer `1`, expected a string"},
      // an array instead of an object has no members
      {"email_sync", R"(["a"])", "invalid args `accountId` for command `email_sync`: command email_sync missing required key accountId"},
      {"zavuzu_get_status", R"(["a"])", nullptr},
      {"zavuzu_get_status", nullptr, nullptr},
      {"email_sync", nullptr,
       "invalid args `accountId` for command `email_sync`: command email_sync expected a value for key accountId but the "
       "IPC call used a bytes payload"},
      {"email_put_suggestions", R"({"accountId":"a","providerMessageId":"p","suggestions":[["c1","r1"],["c2","r2"]]})", nullptr},
      {"email_put_suggestions", R"({"accountId":"a","providerMessageId":"p","suggestions":[["c1","r1","x"]]})",
       "invalid args `suggestions` for command `email_put_suggestions`: invalid length 3, expected a tuple of size 2"},
      {"zavuzu_sync", R"({"options":"all"})",
       "invalid args `options` for command `zavuzu_sync`: invalid type: string \"all\", expected struct SyncOptions"},
      {"zavuzu_sync", R"({"options":[true,[]]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + (c.args_json ? c.args_json : "<bytes>"));
    const app::CommandSpec* spec = app::find_command(c.command);
    ASSERT_NE(spec, nullptr);
    // A byte body has no JSON, so a null value stands in and the flag passed below tells the two
    // apart. It is an error just for a command with a required argument: email_sync fails,
    // zavuzu_get_status passes.
    const Json value = c.args_json ? Json::parse(c.args_json) : Json();
    auto args = app::read_args(*spec, value, c.args_json == nullptr);
    if (c.expected_error) {
      ASSERT_FALSE(args.ok());
      EXPECT_EQ(args.error(), c.expected_error);
    } else {
      ASSERT_TRUE(args.ok()) << args.error();
      // Absent optional arguments still take a slot, so the count equals the table's even when
      // "folder" is left out.
      EXPECT_EQ(args->size(), spec->args.size());
    }
  }
}

// The JSON keys are shuffled on purpose: handlers read by position, so "provider" must arrive at
// index 2 wherever it was written. An absent optional leaves an empty slot, as at index 1, and
// doesn't shift those after it.
TEST(ReadArgs, ValuesArriveInTableOrder) {
  const auto* spec = app::find_command("email_commit_mailbox");
  auto args = app::read_args(*spec,
                             Json::parse(R"({"folderIds":["A","B"],"password":"p","username":"u","host":"h",
                                "address":"a@x","provider":"imap","syncSince":"2024-01-01","accountId":"id"})"),
                             false);
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->opt_text(0), "id");
  EXPECT_EQ(args->opt_text(1), std::nullopt);
  EXPECT_EQ(args->text(2), "imap");
  EXPECT_EQ(args->text(4), "h");
  EXPECT_EQ(args->opt_text(7), "2024-01-01");
  EXPECT_EQ(args->texts(8), (std::vector<std::string>{"A", "B"}));
}

TEST(CommandTable, ExactNamesOnly) {
  EXPECT_EQ(app::command_table().size(), 30u);
  std::set<std::string_view> names;
  // A duplicate name would shrink the set below the size of the table, which the next check
  // catches.
  for (const auto& spec : app::command_table()) names.insert(spec.name);
  EXPECT_EQ(names.size(), 30u);
  EXPECT_NE(app::find_command("zavuzu_sync"), nullptr);
  // Near misses in case, trailing space, length and prefix, and the empty name: lookup neither
  // trims nor folds.
  for (const char* near : {"Zavuzu_sync", "zavuzu_sync ", "zavuzu_syn", "plugin:zavuzu|sync", ""}) {
    EXPECT_EQ(app::find_command(near), nullptr) << near;
  }
  int main_thread = 0;
  // Adds the flag as 0 or 1, so a third main-thread command would fail here even if the two named
  // below still passed.
  for (const auto& spec : app::command_table()) main_thread += spec.main_thread;
  EXPECT_EQ(main_thread, 2);
  EXPECT_TRUE(app::find_command("set_file_readonly")->main_thread);
  EXPECT_TRUE(app::find_command("email_commit_mailbox")->main_thread);
}

/// Collects the single reply of a call.
struct Captured {
  // Guards the members below, as a reply may arrive on a worker while the test thread waits.
  std::mutex m;
  std::condition_variable cv;
  std::optional<framework::Reply> reply;
  std::thread::id thread;
  int count = 0;
  // The callback captures this object by address, so it must stay alive and in place until the
  // reply has come.
  framework::Responder responder() {
    return framework::Responder([this](framework::Reply r) {
      std::lock_guard<std::mutex> g(m);
      reply = std::move(r);
      thread = std::this_thread::get_id();
      ++count;
      // Notified under the lock, so a waiter can't return and destroy the condition variable while
      // it is still in use here.
      cv.notify_all();
    });
  }
  bool wait() {
    std::unique_lock<std::mutex> g(m);
    // The predicate also covers a reply that came before the wait began; the limit turns a lost
    // reply into a failure instead of a hang.
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return reply.has_value(); });
  }
};

framework::InvokeCall make_call(const framework::AppHandle& app, const std::string& name, Json args, Captured& c) {
  framework::InvokeCall call;
  call.key = call.command = name;
  call.args = std::move(args);
  call.app = app;
  call.responder = c.responder();
  return call;
}

TEST(Dispatcher, TasksMainThreadUnknownAndUnavailable) {
  auto app = framework::make_headless_app(framework::AppContext{});
  auto handlers = std::make_shared<app::CommandHandlers>();
  std::atomic<int> runs{0};
  handlers->set("email_sync_due", [&](const framework::AppHandle&, const app::Args& a) -> app::Outcome {
    ++runs;
    if (a.text(0) == "fail") return base::err("mailbox not found");
    return Json(true);
  });
  handlers->set("set_file_readonly", [&](const framework::AppHandle&, const app::Args&) -> app::Outcome {
    return Json(nullptr);
  });
  app::Dispatcher dispatch(handlers);

  Captured ok, fail, unknown, unavailable, sync;
  auto c1 = make_call(app, "email_sync_due", {{"accountId", "x"}}, ok);
  EXPECT_TRUE(dispatch(c1));
  auto c2 = make_call(app, "email_sync_due", {{"accountId", "fail"}}, fail);
  EXPECT_TRUE(dispatch(c2));
  auto c3 = make_call(app, "email_sync_duee", {{"accountId", "x"}}, unknown);
  // False hands the call back unanswered. The other calls return true, even those that end in an
  // error, because the dispatcher has taken them on.
  EXPECT_FALSE(dispatch(c3));
  EXPECT_FALSE(c3.responder.answered()) << "an unknown name is left for the framework to answer";
  // This name is in the table but has no handler set, so it gets an error reply and isn't treated
  // as unknown.
  auto c4 = make_call(app, "email_list_accounts", Json::object(), unavailable);
  EXPECT_TRUE(dispatch(c4));
  auto c5 = make_call(app, "set_file_readonly", {{"path", "/x"}, {"readonly", true}}, sync);
  EXPECT_TRUE(dispatch(c5));
  EXPECT_TRUE(sync.reply.has_value()) << "a main-thread command has answered when the dispatcher returns";
  EXPECT_EQ(sync.thread, std::this_thread::get_id());

  // These waits must come before the replies are read, and before the locals the handlers capture
  // by reference go out of scope.
  ASSERT_TRUE(ok.wait());
  ASSERT_TRUE(fail.wait());
  ASSERT_TRUE(unavailable.wait());
  EXPECT_EQ(ok.reply->kind, framework::Reply::Kind::Value);
  EXPECT_EQ(ok.reply->value, Json(true));
  EXPECT_NE(ok.thread, std::this_thread::get_id()) << "task commands run on a worker";
  EXPECT_EQ(fail.reply->kind, framework::Reply::Kind::Error);
  EXPECT_EQ(fail.reply->error, "mailbox not found");
  EXPECT_EQ(unavailable.reply->error, "email_list_accounts is not available in this build");
  EXPECT_EQ(runs.load(), 2);
  // The four calls have all replied by now, so a total of 4 means one answer each; a second reply
  // to any of them would raise it.
  EXPECT_EQ(ok.count + fail.count + unavailable.count + sync.count, 4);
}

// The string "true" isn't a boolean, so the reading fails before the handler can count a run. No
// wait is needed, since a main-thread command replies before the dispatcher returns, errors
// included.
TEST(Dispatcher, AnArgumentErrorRunsNothing) {
  auto app = framework::make_headless_app(framework::AppContext{});
  auto handlers = std::make_shared<app::CommandHandlers>();
  std::atomic<int> runs{0};
  handlers->set("set_file_readonly", [&](const framework::AppHandle&, const app::Args&) -> app::Outcome {
    ++runs;
    return Json(nullptr);
  });
  app::Dispatcher dispatch(handlers);
  Captured c;
  auto call = make_call(app, "set_file_readonly", {{"path", "/x"}, {"readonly", "true"}}, c);
  EXPECT_TRUE(dispatch(call));
  ASSERT_TRUE(c.reply.has_value());
  EXPECT_EQ(c.reply->kind, framework::Reply::Kind::Error);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
