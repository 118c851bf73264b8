// The opener plug-in: scopes applied before anything starts, programs started with an argument
// vector (never a shell), and the desktop's default handler reached through its own configuration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "framework/plugins/opener.h"
#include "tests/framework/plugins/files_fixture.h"

namespace {

using namespace files_test;

class OpenerPluginTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    // A program on PATH that records its arguments, one per line.
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    record_ = root_ / "recorded.txt";
    write(bin_ / "record-args", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record_.string() + "'\n");
    fs::permissions(bin_ / "record-args", fs::perms::owner_all);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    // No desktop session: reveal falls back to opening the folder.
    unsetenv("DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    // The default handler of web links, folders and PDF files is the recorder.
    fs::create_directories(home_ / ".local/share/applications");
    write(home_ / ".local/share/applications/recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (bin_ / "record-args").string() +
              " %u\nMimeType=x-scheme-handler/https;inode/directory;application/pdf;\n");
    fs::create_directories(home_ / ".config");
    write(home_ / ".config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/https=recorder.desktop\ninode/directory=recorder.desktop\n"
          "application/pdf=recorder.desktop\n");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    FilesFixture::TearDown();
  }

  /// The recorded lines once `count` have arrived (programs start asynchronously).
  std::vector<std::string> recorded(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::istringstream in(read(record_));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  std::unique_ptr<framework::Plugin> opener_ = framework::plugins::make_opener_plugin();
  fs::path bin_, record_;
  std::string old_path_;
};

TEST_F(OpenerPluginTest, RefusalsStartNothing) {
  const std::vector<CommandGrant> url_grants = {grant(), grant(1)};
  EXPECT_EQ(call(*opener_, "open_url", {{"url", "file:///etc/passwd"}}, url_grants).error,
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(call(*opener_, "open_url", {{"url", "ftp://x"}, {"with", "record-args"}}, url_grants).error,
            "Not allowed to open url ftp://x with record-args");
  EXPECT_EQ(call(*opener_, "open_path", {{"path", (home_ / ".ssh/key").string()}}, {grant(2)}).error,
            "Not allowed to open path " + (home_ / ".ssh/key").string());
  EXPECT_EQ(call(*opener_, "open_path", {{"path", "/etc/passwd"}, {"with", "record-args"}}, {grant(2)}).error,
            "Not allowed to open path /etc/passwd with record-args");
  for (const char* bad : {"/bin/sh", "sh -c", "-x", "../record-args", "", "a;b"}) {
    EXPECT_EQ(call(*opener_, "open_url", {{"url", "https://x.pt"}, {"with", bad}}, url_grants).error,
              "invalid args `with` for command `open_url`: expected a bare program name (no path, no arguments)")
        << bad;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenerPluginTest, NamedProgramGetsTheAddressAsOneArgument) {
  const std::string url = "https://example.pt/a b;touch${IFS}" + (root_ / "pwned").string();
  auto r = call(*opener_, "open_url", {{"url", url}, {"with", "record-args"}}, {grant(), grant(1)});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(recorded(1), std::vector<std::string>{url});
  EXPECT_FALSE(fs::exists(root_ / "pwned"));

  write(home_ / "Documents/brief.pdf", "%PDF");
  ASSERT_TRUE(call(*opener_, "open_path", {{"path", (home_ / "Documents/brief.pdf").string()}, {"with", "record-args"}},
                   {grant(2)}).ok());
  EXPECT_EQ(recorded(2).back(), fs::canonical(home_ / "Documents/brief.pdf").string());
}

TEST_F(OpenerPluginTest, DefaultHandlersOpenUrlsPathsAndFolders) {
  ASSERT_TRUE(call(*opener_, "open_url", {{"url", "https://example.pt/x"}}, {grant()}).ok());
  EXPECT_EQ(recorded(1).back(), "https://example.pt/x");

  write(cache_ / "case_documents/act.pdf", "%PDF-1.4\n");
  auto p = call(*opener_, "open_path", {{"path", (cache_ / "case_documents/act.pdf").string()}}, {grant(2)});
  ASSERT_TRUE(p.ok()) << p.error;
  // The launcher hands a local file to the handler as a URI or as its path.
  EXPECT_THAT(recorded(2).back(), ::testing::EndsWith(fs::canonical(cache_ / "case_documents/act.pdf").string()));

  // reveal_item_in_dir consults no scope; without a file manager service it opens the folder.
  auto r = call(*opener_, "reveal_item_in_dir", {{"path", (cache_ / "zavuzu").string()}}, {grant()});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_THAT(recorded(3).back(), ::testing::EndsWith(cache_.string()));
  EXPECT_FALSE(call(*opener_, "reveal_item_in_dir", {{"path", (root_ / "none").string()}}, {grant()}).ok());
}

}  // namespace
