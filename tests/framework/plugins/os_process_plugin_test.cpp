// The os and process plug-ins: the facts answered, and the exit code checked before anything ends.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "framework/plugins/os.h"
#include "framework/plugins/process.h"
#include "tests/framework/plugins/files_fixture.h"

namespace {

using namespace files_test;

// Sends commands to the two plug-ins through the fixture's call helper and compares the answers
// with fixed values, with uname or with exact error texts. The first test rewrites the locale
// variables between calls, so its steps depend on their order.
class OsProcessTest : public FilesFixture {};

TEST_F(OsProcessTest, OperatingSystemFacts) {
  auto os = framework::plugins::make_os_plugin();
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(call(*os, "platform", Json::object()).value, "linux");
  EXPECT_EQ(call(*os, "os_type", Json::object()).value, "linux");
  EXPECT_EQ(call(*os, "family", Json::object()).value, "unix");
  EXPECT_EQ(call(*os, "exe_extension", Json::object()).value, "");
  EXPECT_EQ(call(*os, "arch", Json::object()).value, u.machine);
  auto v = call(*os, "version", Json::object()).value;
  ASSERT_TRUE(v.is_string());
  EXPECT_FALSE(v.get<std::string>().empty());

  // LC_ALL and LC_MESSAGES outrank LANG, so values inherited from the shell would decide the
  // locale in place of the pt_PT set below.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "pt_PT.UTF-8", 1);
  EXPECT_EQ(call(*os, "locale", Json::object()).value, "pt-PT");
  // LC_ALL now outranks the LANG still set to pt_PT.UTF-8, and the C locale names no language, so
  // the answer is null.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(call(*os, "locale", Json::object()).value, nullptr);
  unsetenv("LC_ALL");

  EXPECT_EQ(call(*os, "hostname", Json::object()).error, "Command hostname not found");
}

TEST_F(OsProcessTest, ExitCodeIsChecked) {
  auto process = framework::plugins::make_process_plugin();
  // The two integers miss the 32-bit range on either side: the second is one below the smallest
  // i32, -2147483648.
  const std::pair<Json, const char*> cases[] = {
      {Json("1"), "invalid type: string \"1\", expected i32"},
      {Json(1.5), "invalid type: floating point `1.5`, expected i32"},
      {Json(1ll << 40), "invalid value: integer `1099511627776`, expected i32"},
      {Json(-(1ll << 31) - 1), "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const auto& [code, why] : cases) {
    EXPECT_EQ(call(*process, "exit", {{"code", code}}).error, std::string("invalid args `code` for command `exit`: ") + why);
  }
  EXPECT_EQ(call(*process, "kill", Json::object()).error, "Command kill not found");
}

}  // namespace
