// Whole-file writes and copies on real files: the new content replaces the old in one rename, a
// refused or failed write leaves the old file and no temporary behind, and modes are kept.

#include "framework/atomic_write.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using framework::copy_file_atomically;
using framework::FileReplacement;
using framework::is_own_temporary;
using framework::write_file_atomically;
using framework::WriteMode;

// Every test works in its own new folder, so names() can compare the folder's whole content and a
// single stray file fails the test.
class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/quendra-atomic-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of tmpl,
    // and dir_ takes the name only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits of st_mode, so a regular file with mode 0640 compares
    // equal to 0640u.
    return st.st_mode & 07777;
  }
  // The pointer borrows from s. A temporary string passed by a caller lives until the end of the
  // full expression, which covers the call that reads the bytes.
  static auto bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
  /// The names in the folder, so a left-over temporary shows.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Result<void> put(const fs::path& p, const std::string& s, WriteMode m = {}) {
    return write_file_atomically(p, bytes(s), s.size(), m);
  }

  fs::path dir_;
};

TEST_F(AtomicWriteTest, ReplacesTheWholeFileAndKeepsItsMode) {
  const fs::path p = dir_ / "a.txt";
  // The first content is longer than "second", so writing over it in place without truncating
  // would leave a tail that read() shows.
  ASSERT_TRUE(put(p, "first version, longer"));
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(put(p, "second"));
  EXPECT_EQ(read(p), "second");
  EXPECT_EQ(mode_of(p), 0640u);
  // Appending also has to come out as whole content: the 6 old bytes followed by the 5 new ones.
  WriteMode append;
  append.append = true;
  ASSERT_TRUE(put(p, "+more", append));
  EXPECT_EQ(read(p), "second+more");
  WriteMode fresh;
  fresh.mode = 0600;
  ASSERT_TRUE(put(dir_ / "b.txt", "b", fresh));
  EXPECT_EQ(mode_of(dir_ / "b.txt"), 0600u);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(AtomicWriteTest, RefusalsLeaveTheOldFileAndNoTemporary) {
  const fs::path p = dir_ / "kept.txt";
  write(p, "old");
  fs::create_directories(dir_ / "folder");
  // The two modes are opposites: create_new refuses a target that exists, and create = false
  // refuses one that does not.
  WriteMode create_new;
  create_new.create_new = true;
  WriteMode no_create;
  no_create.create = false;
  EXPECT_EQ(put(p, "new", create_new).error(), "failed to write file " + p.string() + ": File exists");
  EXPECT_EQ(put(dir_ / "none.txt", "new", no_create).error(),
            "failed to write file " + (dir_ / "none.txt").string() + ": No such file or directory");
  EXPECT_EQ(put(dir_ / "folder", "new").error(), "failed to write file " + (dir_ / "folder").string() + ": Is a directory");
  ::chmod(p.c_str(), 0444);
  // A rename needs write permission on the folder, not on the file it replaces, so mode 0444 alone
  // would not stop it. The refusal has to come from a check of the target's mode.
  EXPECT_EQ(put(p, "new").error(), "failed to write file " + p.string() + ": the file is read-only");
  EXPECT_EQ(put(dir_ / "missing/x.txt", "new").error(),
            "failed to write file " + (dir_ / "missing/x.txt").string() + ": No such file or directory");
  // All five refusals are behind us here, so one look at the content and the folder covers each of
  // them.
  EXPECT_EQ(read(p), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", "kept.txt"}));
}

TEST_F(AtomicWriteTest, CopiesTakeTheSourcesModeAndRefuseTheSameFile) {
  const fs::path from = dir_ / "from.bin", to = dir_ / "to.bin";
  // The source is 3 MiB (3145728 bytes) of changing byte values, so a copy that stopped early or
  // wrote zeros would differ.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write(from, big);
  ::chmod(from.c_str(), 0604);
  write(to, "old");
  ASSERT_TRUE(copy_file_atomically(from, to));
  // EXPECT_TRUE on the comparison keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(read(to) == big);
  EXPECT_EQ(mode_of(to), 0604u);
  const std::string fail = "failed to copy " + from.string() + " to " + from.string() + ": ";
  EXPECT_EQ(copy_file_atomically(from, from).error(), fail + "source and destination are the same file");
  EXPECT_EQ(copy_file_atomically(dir_, to).error(),
            "failed to copy " + dir_.string() + " to " + to.string() + ": the source is not a regular file");
  ::chmod(to.c_str(), 0444);
  EXPECT_EQ(copy_file_atomically(from, to).error(),
            "failed to copy " + from.string() + " to " + to.string() + ": the destination is read-only");
  EXPECT_EQ(names(), (std::vector<std::string>{"from.bin", "to.bin"}));
}

TEST_F(AtomicWriteTest, AReplacementIsRenamedIntoPlaceOrRemoved) {
  const fs::path p = dir_ / "store.json";
  write(p, "old");
  {
    // The inner block sets the lifetime: dropped is destroyed without a commit, and that has to
    // remove its temporary and leave the target alone.
    auto dropped = FileReplacement::begin(p, ".", ".tmp", 0600);
    ASSERT_TRUE(dropped) << dropped.error();
    ASSERT_TRUE(dropped->write(bytes("never"), 5));
    EXPECT_EQ(names().size(), 2u);  // the temporary is there while it is written
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"store.json"}));
  EXPECT_EQ(read(p), "old");

  {
    auto kept = FileReplacement::begin(p, ".", ".tmp", 0600);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->write(bytes("new"), 3));
    // With true, commit refuses to replace an existing target. The temporary is then still there,
    // and leaving the block removes it.
    EXPECT_EQ(kept->commit(true).error(), "File exists");  // only where there is none
  }
  EXPECT_EQ(read(p), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"store.json"}));

  // The order matters: content and mode are set and synced before the rename makes them visible,
  // and the folder is synced last because the rename changes the folder. The file starts with 0600
  // and ends with 0640.
  auto next = FileReplacement::begin(p, ".", ".tmp", 0600);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->write(bytes("new"), 3));
  ASSERT_TRUE(next->set_mode(0640));
  ASSERT_TRUE(next->sync());
  ASSERT_TRUE(next->commit());
  next->sync_folder();
  EXPECT_EQ(read(p), "new");
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_EQ(names(), (std::vector<std::string>{"store.json"}));
  // A missing folder is reported by begin itself, before there is anything to write to.
  EXPECT_EQ(FileReplacement::begin(dir_ / "missing/x", ".", ".tmp", 0600).error(), "No such file or directory");
}

TEST(AtomicWriteNames, OwnTemporariesAreTold) {
  // The accepted names have a leading dot, a name, ".part.", twelve hex digits and ".tmp". Each
  // refused name breaks one part of that, for example with ten digits instead of twelve.
  const std::pair<const char*, bool> cases[] = {
      {".a.pdf.part.0123abcd4567.tmp", true},
      {".x.part.ffffffff0000.tmp", true},
      {"a.pdf.part.0123abcd4567.tmp", false},   // not hidden
      {".a.pdf.part.0123abcd45.tmp", false},    // suffix too short
      {".part.0123abcd4567.tmp", false},        // no name before it
      {".a.pdf.0123abcd4567.tmp", false},
      {".a.pdf.part.0123abcd4567.tmpx", false},
  };
  for (const auto& [name, own] : cases) EXPECT_EQ(is_own_temporary(name), own) << name;
}

}  // namespace
