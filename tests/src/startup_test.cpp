// Start-up failures end the process with status 101 and a report, before any window exists.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

TEST(Startup, NoDisplayIsAFatalBuildFailure) {
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=/tmp timeout 60 " + std::string(QUENDRA_BINARY_DIR) +
                          "/quendra 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101) << out;
  EXPECT_NE(out.find("error while running the application: "), std::string::npos) << out;
}

}  // namespace
