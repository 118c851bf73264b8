// The path and event plug-ins' argument errors: missing and ill-typed members in the argument
// reader's words, their own checks of meaning in theirs.

#include <gtest/gtest.h>

#include "framework/core/event.h"
#include "framework/core/path.h"
#include "framework/core/resources.h"
#include "tests/framework/core/core_fixture.h"

namespace {

using core_test::CoreFixture;
using framework::Json;

// An empty subclass gives this test its own suite name; set-up and `call` are inherited from
// CoreFixture.
class PathEventTest : public CoreFixture {};

TEST_F(PathEventTest, BadArgumentsAnswerTheReadersTextsAndTheirOwn) {
  // The cases below keep raw pointers to these three plug-ins, so the owners are declared first
  // and live to the end of the test.
  auto path = framework::core::make_path_plugin();
  auto event = framework::core::make_event_plugin();
  auto resources = framework::core::make_resources_plugin();
  struct Case {
    framework::Plugin* plugin;
    const char* command;
    Json args;
    const char* error;
  };
  // Each expected text is compared whole. A number sent as text, "16", is refused although 16 is a
  // directory number: the case that adds an ill-typed `path` to 16 gets past `directory` and fails
  // on `path`. 4294967312 is 2^32 + 16, so a reader that cut it to 32 bits would take it for 16;
  // the error has to show the full value. In the `resolve` case the sequence itself is fine and
  // its second element is at fault.
  const Case cases[] = {
      {path.get(), "resolve_directory", Json::object(),
       "invalid args `directory` for command `resolve_directory`: command resolve_directory missing required key directory"},
      {path.get(), "resolve_directory", {{"directory", "16"}},
       "invalid args `directory` for command `resolve_directory`: expected a directory number"},
      {path.get(), "resolve_directory", {{"directory", 99}},
       "invalid args `directory` for command `resolve_directory`: unknown directory 99"},
      {path.get(), "resolve_directory", {{"directory", 4294967312ull}},
       "invalid args `directory` for command `resolve_directory`: unknown directory 4294967312"},
      {path.get(), "resolve_directory", {{"directory", 16}, {"path", 3}},
       "invalid args `path` for command `resolve_directory`: invalid type: integer `3`, expected a string"},
      {path.get(), "join", {{"paths", "a"}}, "invalid args `paths` for command `join`: invalid type: string \"a\", expected a sequence"},
      {path.get(), "resolve", {{"paths", {"a", 1}}}, "invalid args `paths` for command `resolve`: invalid type: integer `1`, expected a string"},
      {path.get(), "basename", {{"path", 3}}, "invalid args `path` for command `basename`: invalid type: integer `3`, expected a string"},
      {path.get(), "dirname", Json::object(), "invalid args `path` for command `dirname`: command dirname missing required key path"},
      {event.get(), "listen", {{"event", 3}}, "invalid args `event` for command `listen`: invalid type: integer `3`, expected a string"},
      {event.get(), "emit", Json::object(), "invalid args `event` for command `emit`: command emit missing required key event"},
      {event.get(), "listen", {{"event", "bad name"}},
       "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {event.get(), "unlisten", {{"event", "e"}, {"eventId", "1"}}, "invalid args `eventId` for command `unlisten`: expected an event id"},
      {event.get(), "emit_to", {{"event", "e"}}, "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
      {resources.get(), "close", Json::object(), "invalid args `rid` for command `close`: command close missing required key rid"},
  };
  // The stored pointer picks the plug-in. A failure prints command and arguments, since the cases
  // share this one line.
  for (const auto& c : cases) EXPECT_EQ(call(*c.plugin, c.command, c.args).error, c.error) << c.command << " " << c.args;
  // `ext` is taken off the end of the last path component, so "/a/b.pdf" with ".pdf" leaves "b".
  EXPECT_EQ(call(*path, "basename", {{"path", "/a/b.pdf"}, {"ext", ".pdf"}}).value, "b");
  // `basename` belongs to the path plug-in. The event plug-in answers that it does not know the
  // command and says nothing of the ill-typed `event`: the name is settled before the arguments.
  EXPECT_EQ(call(*event, "basename", {{"event", 3}}).error, "Command basename not found");
}

}  // namespace
