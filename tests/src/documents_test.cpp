/*
 * Exercises the switching of a document's write bits, first as plain mode arithmetic and then on
 * real files. Each file test gets a fresh temporary root whose cache folder holds the versions
 * folder, the one place where changes are allowed. Results are compared as text, and modes are
 * read back from disk to show what changed.
 */
#include "src/documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Read-only clears all three write bits, so 0755 becomes 0555; undoing it sets all three, so 0444
// becomes 0666 and not the earlier 0644. Special bits such as 04000 survive, while the file type
// in 0100644 is dropped.
TEST(ReadonlyMode, Arithmetic) {
  struct Case {
    mode_t before;
    bool readonly;
    mode_t after;
  } cases[] = {
      {0644, true, 0444}, {0444, false, 0666}, {0755, true, 0555}, {0444, true, 0444},
      {0666, false, 0666}, {04755, true, 04555}, {01777, true, 01555}, {0100644, true, 0444},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::documents::readonly_mode(c.before, c.readonly), c.after) << std::oct << c.before;
  }
}

class SetFileReadonly : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quendra-docs-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    framework::AppContext ctx;
    ctx.configuration.identifier = "tech.ostvik.quendra";
    app_ = framework::make_headless_app(std::move(ctx));
    cache_ = root_ / "cache" / "tech.ostvik.quendra";
    versions_ = cache_ / "document_versions";
  }
  void TearDown() override {
    // Write permission comes back first, because a folder left read-only by a failed test couldn't
    // be emptied.
    for (auto& e : fs::recursive_directory_iterator(root_)) ::chmod(e.path().c_str(), 0700);
    fs::remove_all(root_);
  }
  fs::path file(const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content";
    ::chmod(p.c_str(), mode);
    return p;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits, so the result compares with plain modes.
    return st.st_mode & 07777;
  }
  std::string run(const fs::path& p, bool readonly) {
    auto r = app::documents::set_file_readonly(app_, p.string(), readonly);
    return r.ok() ? "ok" : r.error();
  }
  fs::path root_, cache_, versions_;
  framework::AppHandle app_;
};

TEST_F(SetFileReadonly, MissingFolderIsReportedFirst) {
  EXPECT_EQ(run(root_ / "nothing", true), "No such file or directory (os error 2)");
  auto outside = file(root_ / "outside.pdf", 0644);
  // The file exists, so the error comes from the versions folder, which hasn't been created yet.
  EXPECT_EQ(run(outside, true), "No such file or directory (os error 2)");
}

TEST_F(SetFileReadonly, InsideOutsideLinksAndModes) {
  auto doc = file(versions_ / "case" / "v1.pdf", 0644);
  auto outside = file(root_ / "outside.pdf", 0644);
  // Shares the versions folder's name as a text prefix, so a plain prefix comparison would wrongly
  // accept it.
  auto sibling = file(cache_ / "document_versions2" / "v.pdf", 0644);
  fs::create_symlink(outside, versions_ / "link-out");
  fs::create_symlink(doc, root_ / "link-in");

  EXPECT_EQ(run(versions_ / "missing.pdf", true), "No such file or directory (os error 2)");
  EXPECT_EQ(run(outside, true), "Path is outside the document versions folder");
  EXPECT_EQ(run(sibling, true), "Path is outside the document versions folder");
  EXPECT_EQ(run(versions_ / "link-out", true), "Path is outside the document versions folder");
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(mode_of(sibling), 0644u);

  EXPECT_EQ(run(doc, true), "ok");
  EXPECT_EQ(mode_of(doc), 0444u);
  EXPECT_EQ(run(doc, true), "ok");
  EXPECT_EQ(mode_of(doc), 0444u);
  // The link lies outside, but its target is inside, and the target's mode changes.
  EXPECT_EQ(run(root_ / "link-in", false), "ok");
  EXPECT_EQ(mode_of(doc), 0666u);
  EXPECT_EQ(run(versions_ / "case" / ".." / "case" / "v1.pdf", true), "ok");
  EXPECT_EQ(mode_of(doc), 0444u);

  // The explicit length of 8 keeps the NUL and the "b" after it.
  EXPECT_EQ(run(std::string("/tmp/a\0b", 8), true), "file name contained an unexpected NUL byte");

  // The folder itself is inside: its own write bits change.
  EXPECT_EQ(run(versions_, true), "ok");
  EXPECT_EQ(mode_of(versions_) & 0222, 0u);
  EXPECT_EQ(run(versions_, false), "ok");
}

TEST_F(SetFileReadonly, RelativePathsUseTheWorkingDirectory) {
  auto doc = file(versions_ / "v.pdf", 0644);
  const fs::path before = fs::current_path();
  fs::current_path(versions_);
  EXPECT_EQ(run("v.pdf", true), "ok");
  fs::current_path(root_);
  EXPECT_EQ(run("v.pdf", false), "No such file or directory (os error 2)");
  // The working directory belongs to the whole process, so it is put back for later tests.
  fs::current_path(before);
  EXPECT_EQ(mode_of(doc), 0444u);
}

}  // namespace
