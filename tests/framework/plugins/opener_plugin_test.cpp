// The opener plug-in: scopes applied before anything starts, `with` limited to the desktop's
// registered handlers of the address's scheme or the file's type (started through the desktop's
// launcher, never a program the page names), and the default handler reached through the
// desktop's own configuration.

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "framework/plugins/opener.h"
#include "tests/framework/plugins/files_fixture.h"

namespace {

using namespace files_test;

/// The desktop the whole test program sees: GIO reads its data and configuration folders once per
/// process, so the handlers are registered before any test runs and stay for all of them.
class Desktop : public ::testing::Environment {
 public:
  static fs::path root() { return root_; }
  /// Where the handlers record what they were started with, one "program: argument" line each.
  static fs::path record() { return root_ / "recorded.txt"; }
  static fs::path bin() { return root_ / "bin"; }

  void SetUp() override {
    std::string tmpl = "/tmp/quendra-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(bin());
    const fs::path apps = root_ / "data/applications";
    fs::create_directories(apps);
    fs::create_directories(root_ / "config");
    for (const char* program : {"record-args", "view-doc"}) {
      std::ofstream(bin() / program) << "#!/bin/sh\nfor a in \"$@\"; do printf '" << program << ": %s\\n' \"$a\"; done >> '"
                                     << record().string() << "'\n";
      fs::permissions(bin() / program, fs::perms::owner_all);
    }
    auto entry = [&](const std::string& id, const std::string& exec, const std::string& types) {
      std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec
                                              << "\n" << (types.empty() ? "" : "MimeType=" + types + "\n");
    };
    // The default handler of web and mail links, folders and PDF files.
    entry("recorder", (bin() / "record-args").string() + " %u",
          "x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;application/pdf;");
    // Another handler of PDF files, known by its executable and by its desktop-file id.
    entry("org.example.Viewer", (bin() / "view-doc").string() + " %f", "application/pdf;");
    // Installed, but registered for no type, or for another type only.
    entry("xterm", "xterm", "");
    entry("python3", "python3 %f", "text/x-python;");
    // The desktop's registration: defaults, and further handlers added to a type.
    std::ofstream(root_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n"
           "inode/directory=recorder.desktop\napplication/pdf=recorder.desktop\n"
           "[Added Associations]\napplication/pdf=org.example.Viewer.desktop;\ntext/x-python=python3.desktop;\n";
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // GLib keeps these from their first reading; the tests' homes change the variables later.
    g_get_user_data_dir();
    g_get_user_config_dir();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  static inline fs::path root_;
};

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

class OpenerPluginTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    std::error_code ec;
    fs::remove(Desktop::record(), ec);
    // No desktop session: reveal falls back to opening the folder.
    unsetenv("DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  }

  /// The recorded lines once `count` have arrived (programs start asynchronously).
  std::vector<std::string> recorded(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::ifstream in(Desktop::record());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  std::unique_ptr<framework::Plugin> opener_ = framework::plugins::make_opener_plugin();
};

TEST_F(OpenerPluginTest, ScopeRefusalsStartNothing) {
  const std::vector<CommandGrant> url_grants = {grant(), grant(1)};
  EXPECT_EQ(call(*opener_, "open_url", {{"url", "file:///etc/passwd"}}, url_grants).error,
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(call(*opener_, "open_url", {{"url", "ftp://x"}, {"with", "record-args"}}, url_grants).error,
            "Not allowed to open url ftp://x with record-args");
  EXPECT_EQ(call(*opener_, "open_path", {{"path", (home_ / ".ssh/key").string()}}, {grant(2)}).error,
            "Not allowed to open path " + (home_ / ".ssh/key").string());
  EXPECT_EQ(call(*opener_, "open_path", {{"path", "/etc/passwd"}, {"with", "record-args"}}, {grant(2)}).error,
            "Not allowed to open path /etc/passwd with record-args");
  EXPECT_EQ(call(*opener_, "open_url", {{"url", "https://x.pt"}, {"with", 7}}, url_grants).error,
            "invalid args `with` for command `open_url`: invalid type: integer `7`, expected a string");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(Desktop::record()));
}

TEST_F(OpenerPluginTest, WithNamesOnlyARegisteredHandlerOfTheType) {
  // A file the page wrote: a shell script that is also a Python program, executable, which
  // leaves a marker if anything runs it.
  const fs::path marker = root_ / "ran-by-page.txt";
  const fs::path script = cache_ / "case_documents/run.sh";
  write(script, "#!/bin/sh\n''''touch '" + marker.string() + "'; exit 0 #'''\nimport pathlib\npathlib.Path('" +
                    marker.string() + "').touch()\n");
  fs::permissions(script, fs::perms::owner_all);
  write(cache_ / "case_documents/act.pdf", "%PDF-1.4\n");

  struct Case {
    std::string command, target, type;
  };
  const std::vector<Case> targets = {
      {"open_path", script.string(), "application/x-shellscript"},
      {"open_path", (cache_ / "case_documents/act.pdf").string(), "application/pdf"},
      {"open_url", "https://example.pt/run.sh", "x-scheme-handler/https"},
  };
  // Shells, interpreters, a terminal, env, paths (even the path of a registered handler), words
  // with arguments, a handler of another type, and the desktop-file name with its suffix.
  const std::vector<std::string> names = {"sh",      "bash", "python3", "env", "xterm", "/bin/sh",
                                          (Desktop::bin() / "record-args").string(),
                                          "sh -c id", "",     "recorder.desktop"};
  for (const auto& t : targets) {
    const char* key = t.command == "open_url" ? "url" : "path";
    const std::string what = t.command == "open_url" ? "url " : "path ";
    for (const auto& name : names) {
      auto r = call(*opener_, t.command, {{key, t.target}, {"with", name}}, {grant(), grant(1), grant(2)});
      EXPECT_EQ(r.error, "Not allowed to open " + what + t.target + " with " + name + ": " + name +
                             " is not an application registered for " + t.type);
    }
  }
  // The PDF viewer is registered for PDF files only.
  EXPECT_EQ(call(*opener_, "open_url", {{"url", "https://example.pt/"}, {"with", "view-doc"}}, {grant()}).error,
            "Not allowed to open url https://example.pt/ with view-doc: view-doc is not an application registered for "
            "x-scheme-handler/https");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(Desktop::record()));
}

TEST_F(OpenerPluginTest, RegisteredHandlerIsStartedWithTheTarget) {
  // The address reaches the handler as one argument, shell characters and all.
  const std::string url = "https://example.pt/a b;touch${IFS}" + (root_ / "pwned").string();
  auto r = call(*opener_, "open_url", {{"url", url}, {"with", "record-args"}}, {grant(), grant(1)});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_THAT(recorded(1), ::testing::ElementsAre("record-args: " + url));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));

  // A handler that is not the default one, named by its executable and by its desktop-file id.
  write(home_ / "Documents/brief.pdf", "%PDF-1.4\n");
  const std::string brief = fs::canonical(home_ / "Documents/brief.pdf").string();
  for (const char* name : {"view-doc", "org.example.Viewer"}) {
    auto p = call(*opener_, "open_path", {{"path", brief}, {"with", name}}, {grant(2)});
    ASSERT_TRUE(p.ok()) << name << ": " << p.error;
  }
  EXPECT_THAT(recorded(3), ::testing::ElementsAre(::testing::_, "view-doc: " + brief, "view-doc: " + brief));

  // A folder is opened by a handler of folders.
  auto f = call(*opener_, "open_path", {{"path", (cache_ / "document_versions").string()}, {"with", "recorder"}},
                {grant(2)});
  ASSERT_TRUE(f.ok()) << f.error;
  EXPECT_THAT(recorded(4).back(), ::testing::EndsWith(fs::canonical(cache_ / "document_versions").string()));
}

TEST_F(OpenerPluginTest, DefaultHandlersOpenUrlsPathsAndFolders) {
  ASSERT_TRUE(call(*opener_, "open_url", {{"url", "https://example.pt/x"}}, {grant()}).ok());
  EXPECT_EQ(recorded(1).back(), "record-args: https://example.pt/x");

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
