// The fs plug-in on real files in a temporary home: each command's main path, its refusals (which
// must leave files as they were) and its bad input.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/plugins/fs.h"
#include "framework/resource_table.h"
#include "tests/framework/plugins/files_fixture.h"

namespace {

using namespace files_test;

// The grants each command carries in the application's tables.
const std::vector<CommandGrant> kWrite = {grant(3)};
const std::vector<CommandGrant> kReadFile = {grant(), grant(4)};
// With no scope number, access rests on the global `fs` scope that the fixture fills in.
const std::vector<CommandGrant> kUnscoped = {grant()};
// Scope 3 lists `document_versions` itself as well as its children, so the folder can be created
// and not just filled.
const std::vector<CommandGrant> kMkdir = {grant(), grant(3)};

// Encodes bytes as base64: three bytes become four digits of 6 bits each, and a shorter rest is
// filled up with `=`. For example "x" is 0x78, shifted to 0x780000, which gives the digits 30 and
// 0 and so "eA==".
std::string b64(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for strings shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts matter for bytes from 0x80 up: where char is signed, such a byte would be
    // sign-extended and spill ones into the bits of its neighbours.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    // v holds 24 bits, so the top digit is at most 63 without a mask.
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (s.size() - i == 1) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    // Two bytes are 16 bits: three digits, the last one ending in two zero bits, and one `=`.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

/// A framed byte body: JSON header, NUL, data.
std::vector<std::uint8_t> framed(const Json& header, const std::string& data) {
  // JSON escapes control characters inside strings, so the header text holds no NUL and the first
  // one marks its end. The data after it may hold NULs of its own.
  std::string h = header.dump();
  std::vector<std::uint8_t> out(h.begin(), h.end());
  out.push_back(0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

class FsPluginTest : public FilesFixture {
 protected:
  // Built together with the test object, before SetUp starts the application; the plug-in gets to
  // the application through `call`.
  std::unique_ptr<framework::Plugin> fs_ = framework::plugins::make_fs_plugin();
  // A function and not a member, because `cache_` gets its value only in SetUp.
  fs::path docs() const { return cache_ / "case_documents"; }
};

TEST_F(FsPluginTest, WriteAndReadBackInEveryForm) {
  // The length is given because the first byte is a NUL, which would otherwise make the string
  // empty. The byte 0xff is not valid UTF-8, so handling that treats the content as text would
  // show up.
  const std::string binary("\x00\x01\xffPDF\n", 7);
  auto w = call(*fs_, "write_file", {{"path", (docs() / "a.pdf").string()}, {"data", b64(binary)}}, kWrite);
  ASSERT_TRUE(w.ok()) << w.error;
  auto r = call(*fs_, "read_file", {{"path", (docs() / "a.pdf").string()}}, kUnscoped);
  // The content comes back as raw bytes, not as base64 text like the data that was sent.
  ASSERT_EQ(r.kind, framework::Reply::Kind::Bytes) << r.error;
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), binary);

  // Raw body; the path relative to the application cache folder.
  const int app_cache = static_cast<int>(framework::BaseDirectory::AppCache);
  // With a byte body the arguments travel in its header, so the JSON args are null.
  auto raw = call(*fs_, "write_file", nullptr, kWrite,
                  framed({{"path", "case_documents/b.bin"}, {"options", {{"baseDir", app_cache}}}}, binary));
  ASSERT_TRUE(raw.ok()) << raw.error;
  EXPECT_EQ(read(docs() / "b.bin"), binary);

  ASSERT_TRUE(call(*fs_, "write_text_file", {{"path", (docs() / "t.txt").string()}, {"data", "olá\n"}}, kWrite).ok());
  // Without `append` this call would replace the first text instead of adding to it.
  ASSERT_TRUE(call(*fs_, "write_text_file", {{"path", (docs() / "t.txt").string()}, {"data", "mundo"},
                                             {"options", {{"append", true}}}}, kWrite).ok());
  auto t = call(*fs_, "read_text_file", {{"path", (docs() / "t.txt").string()}}, kUnscoped);
  EXPECT_EQ(t.value, "olá\nmundo");
}

TEST_F(FsPluginTest, RefusedPathsLeaveFilesAsTheyWere) {
  fs::create_directories(docs() / "sub");
  write(root_ / "outside.txt", "keep");
  // The link lies inside the scope and its target outside, so the check has to go by where a path
  // leads and not just by how it is spelt.
  fs::create_symlink(root_ / "outside.txt", docs() / "link");
  // Needed for the NUL case: a system call would stop reading that path at the NUL and write to
  // `x.pdf`.
  write(docs() / "x.pdf", "old");

  struct Case {
    std::string path;
    std::string shown;  // the path in the refusal text
  };
  // Four steps up from `case_documents` lead to the folder above the home. The refusal shows the
  // NUL byte as a backslash and a zero. `Documents` lies in the home but not in scope 3.
  const std::vector<Case> cases = {
      {(docs() / "sub/y.pdf").string(), (docs() / "sub/y.pdf").string()},
      {(docs() / "../../../../outside.txt").string(), (docs() / "../../../../outside.txt").string()},
      {(docs() / "link").string(), (docs() / "link").string()},
      {std::string((docs() / "x.pdf").string() + std::string("\0.txt", 5)), (docs() / "x.pdf").string() + "\\0.txt"},
      {(home_ / "Documents/x.pdf").string(), (home_ / "Documents/x.pdf").string()},
  };
  for (const auto& c : cases) {
    auto w = call(*fs_, "write_file", {{"path", c.path}, {"data", b64("new")}}, kWrite);
    EXPECT_EQ(w.error, "forbidden path: " + c.shown);
  }
  EXPECT_FALSE(fs::exists(docs() / "sub/y.pdf"));
  EXPECT_EQ(read(root_ / "outside.txt"), "keep");
  EXPECT_EQ(read(docs() / "x.pdf"), "old");
  // Reading is refused the same way.
  EXPECT_EQ(call(*fs_, "read_file", {{"path", (docs() / "link").string()}}, kReadFile).error,
            "forbidden path: " + (docs() / "link").string());
  // Removing the link removes the link, never its target.
  ASSERT_TRUE(call(*fs_, "remove", {{"path", (docs() / "link").string()}}, kWrite).ok());
  // is_symlink looks at the link itself; `exists` would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(docs() / "link"));
  EXPECT_EQ(read(root_ / "outside.txt"), "keep");
}

TEST_F(FsPluginTest, WriteOptionsAndReplacement) {
  const fs::path p = docs() / "v.txt";
  write(p, "first");
  // Mode 0640 is set by hand so that the check further down can tell whether a replacement keeps
  // it.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // `createNew` demands that the file is absent, so the old content has to survive the refusal.
  auto again = call(*fs_, "write_file", {{"path", p.string()}, {"data", b64("x")}, {"options", {{"createNew", true}}}}, kWrite);
  // Looks for the system's reason only and leaves the rest of the text open.
  EXPECT_NE(again.error.find("File exists"), std::string::npos) << again.error;
  EXPECT_EQ(read(p), "first");
  // `create` set to false limits the write to existing files, and the failed call must not leave
  // an empty one behind.
  auto missing = call(*fs_, "write_file",
                      {{"path", (docs() / "none.txt").string()}, {"data", b64("x")}, {"options", {{"create", false}}}}, kWrite);
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(docs() / "none.txt"));

  // With no options an existing file is replaced whole.
  ASSERT_TRUE(call(*fs_, "write_file", {{"path", p.string()}, {"data", b64("second")}}, kWrite).ok());
  EXPECT_EQ(read(p), "second");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file is left beside it.
  int n = 0;
  // Counts names that start with a dot; the test itself made none in this folder.
  for (auto& e : fs::directory_iterator(docs())) n += e.path().filename().string()[0] == '.';
  EXPECT_EQ(n, 0);
}

// Follows one open file: `create` answers a resource id, `write` and `ftruncate` work through that
// id, and the file is closed through the application's resource table.
TEST_F(FsPluginTest, HandleWritesAndTruncation) {
  auto c = call(*fs_, "create", {{"path", (docs() / "h.bin").string()}}, kWrite);
  ASSERT_TRUE(c.ok()) << c.error;
  const Json rid = c.value;
  ASSERT_TRUE(call(*fs_, "write", {{"rid", rid}, {"data", b64("hello ")}}, kWrite).ok());
  // Continues where the first write ended. The bytes are sent raw with the id in the header, and
  // the answer is the number of bytes written.
  auto w = call(*fs_, "write", nullptr, kWrite, framed({{"rid", rid}}, "world"));
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(w.value, 5);
  // The two writes made "hello world", 11 bytes; cut to 8 it reads "hello wo".
  ASSERT_TRUE(call(*fs_, "ftruncate", {{"rid", rid}, {"len", 8}}, kWrite).ok());
  ASSERT_TRUE(framework::resources(app_).close(rid.get<framework::ResourceId>()).ok());
  EXPECT_EQ(read(docs() / "h.bin"), "hello wo");
  // The id is no longer valid once closed. It is the id that the error names, although a `data`
  // member is given too.
  EXPECT_EQ(call(*fs_, "write", {{"rid", rid}, {"data", ""}}, kWrite).error,
            "resource id " + rid.dump() + " is invalid");
}

TEST_F(FsPluginTest, TruncateLengths) {
  const fs::path p = docs() / "n.txt";
  write(p, "0123456789");
  // The reason depends on the kind of value. 1e30 is whole but held as a floating point number, so
  // it is refused by type. The largest u64 has the right type but lies above 2^63 - 1, the highest
  // length accepted, and gets a range text instead.
  const std::pair<Json, const char*> lengths[] = {
      {Json(-1), "invalid value: integer `-1`, expected u64"},
      {Json(1.5), "invalid type: floating point `1.5`, expected u64"},
      {Json(1e30), "invalid type: floating point `1e+30`, expected u64"},
      {Json("3"), "invalid type: string \"3\", expected u64"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "expected a whole number from 0 to 9223372036854775807"},
  };
  for (const auto& [len, why] : lengths) {
    auto r = call(*fs_, "truncate", {{"path", p.string()}, {"len", len}}, kWrite);
    EXPECT_EQ(r.error, std::string("invalid args `len` for command `truncate`: ") + why) << len;
  }
  // None of the refused calls touched the ten bytes.
  EXPECT_EQ(read(p), "0123456789");
  ASSERT_TRUE(call(*fs_, "truncate", {{"path", p.string()}, {"len", 3}}, kWrite).ok());
  EXPECT_EQ(read(p), "012");
  // A missing `len` counts as 0 and empties the file.
  ASSERT_TRUE(call(*fs_, "truncate", {{"path", p.string()}}, kWrite).ok());
  EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(FsPluginTest, TextLinesOneByOne) {
  // Holds both kinds of line ending, an empty line and a last line without an ending. The lines
  // expected below have lost the carriage return as well as the newline.
  write(docs() / "l.txt", "a\r\nb\n\nc");
  auto open = call(*fs_, "read_text_file_lines", {{"path", (docs() / "l.txt").string()}}, kUnscoped);
  ASSERT_TRUE(open.ok()) << open.error;
  std::vector<Json> lines;
  // Five calls are enough, four lines and the end; the limit of ten stops the test if `done` is
  // not reported.
  for (int i = 0; i < 10; ++i) {
    auto n = call(*fs_, "read_text_file_lines_next", {{"rid", open.value}}, kUnscoped);
    ASSERT_TRUE(n.ok()) << n.error;
    // The end has its own member, so the empty third line is not mistaken for it.
    if (n.value["done"] == true) break;
    lines.push_back(n.value["line"]);
  }
  EXPECT_EQ(lines, (std::vector<Json>{"a", "b", "", "c"}));
  // The finished reader is released.
  EXPECT_FALSE(call(*fs_, "read_text_file_lines_next", {{"rid", open.value}}, kUnscoped).ok());
}

TEST_F(FsPluginTest, CopyRenameRemoveMkdir) {
  write(cache_ / "zavuzu/act.pdf", "act");
  // Source and destination are in different folders, both covered by scope 3.
  ASSERT_TRUE(call(*fs_, "copy_file", {{"fromPath", (cache_ / "zavuzu/act.pdf").string()},
                                       {"toPath", (docs() / "act.pdf").string()}}, kWrite).ok());
  EXPECT_EQ(read(docs() / "act.pdf"), "act");
  ASSERT_TRUE(call(*fs_, "rename", {{"oldPath", (docs() / "act.pdf").string()},
                                    {"newPath", (docs() / "renamed.pdf").string()}}, kWrite).ok());
  EXPECT_TRUE(fs::exists(docs() / "renamed.pdf"));
  // Renaming out of the scopes is refused and the file stays.
  auto out = call(*fs_, "rename", {{"oldPath", (docs() / "renamed.pdf").string()},
                                   {"newPath", (home_ / "stolen.pdf").string()}}, kWrite);
  // The refusal names the destination, since the source lies inside the scope.
  EXPECT_EQ(out.error, "forbidden path: " + (home_ / "stolen.pdf").string());
  EXPECT_TRUE(fs::exists(docs() / "renamed.pdf"));
  ASSERT_TRUE(call(*fs_, "remove", {{"path", (docs() / "renamed.pdf").string()}}, kWrite).ok());
  EXPECT_FALSE(fs::exists(docs() / "renamed.pdf"));

  // The fixture made this folder; it is removed so that `mkdir` has something to create.
  fs::remove(cache_ / "document_versions");
  ASSERT_TRUE(call(*fs_, "mkdir", {{"path", (cache_ / "document_versions").string()}}, kMkdir).ok());
  ASSERT_TRUE(call(*fs_, "mkdir", {{"path", (docs() / "case-1").string()}}, kMkdir).ok());
  // `recursive` does not widen the scope: `case-1/deeper` is two levels below `case_documents`,
  // and the pattern covers one.
  EXPECT_EQ(call(*fs_, "mkdir", {{"path", (docs() / "case-1/deeper").string()}, {"options", {{"recursive", true}}}}, kMkdir).error,
            "forbidden path: " + (docs() / "case-1/deeper").string());
  EXPECT_TRUE(fs::is_directory(cache_ / "document_versions"));
  EXPECT_FALSE(fs::exists(docs() / "case-1/deeper"));
  write(docs() / "case-1/f", "x");
  EXPECT_FALSE(call(*fs_, "remove", {{"path", (docs() / "case-1").string()}}, kWrite).ok());  // not empty
  // With `recursive` the folder goes together with the file `f`, on which the plain call failed.
  ASSERT_TRUE(call(*fs_, "remove", {{"path", (docs() / "case-1").string()}, {"options", {{"recursive", true}}}}, kWrite).ok());
  EXPECT_FALSE(fs::exists(docs() / "case-1"));
}

TEST_F(FsPluginTest, ReadOnlyFilesRefuseEveryWriteUntilUnlocked) {
  // The process may run as root, which the kernel lets write anything: the mode decides.
  const fs::path locked = cache_ / "document_versions/v1.pdf";
  // Lies in a writable folder of the scope and stays unlocked, so that the copy can fail only
  // because of its destination.
  const fs::path source = cache_ / "zavuzu/act.pdf";
  write(source, "the act");
  struct Case {
    const char* command;
    Json args;
    std::optional<std::string> body;  // sent as a framed body with `args` as its header
    std::string error;
    std::string written;  // the content once the file is writable again
  };
  const std::string f = locked.string();
  // `written` follows from the content "signed" that each round starts with: appending gives
  // "signed+", truncating to 2 gives "si", and `create` leaves the file empty. In the `copy_file`
  // case the locked file is `toPath`, so the text speaks of the destination.
  const std::vector<Case> cases = {
      {"write_file", {{"path", f}, {"data", b64("new")}}, {}, "failed to write file " + f + ": the file is read-only", "new"},
      {"write_file", {{"path", f}}, "raw", "failed to write file " + f + ": the file is read-only", "raw"},
      {"write_file", {{"path", f}, {"data", b64("+")}, {"options", {{"append", true}}}}, {},
       "failed to write file " + f + ": the file is read-only", "signed+"},
      {"write_text_file", {{"path", f}, {"data", "texto"}}, {}, "failed to write file " + f + ": the file is read-only",
       "texto"},
      {"truncate", {{"path", f}, {"len", 2}}, {}, "failed to truncate file " + f + ": the file is read-only", "si"},
      {"copy_file", {{"fromPath", source.string()}, {"toPath", f}}, {},
       "failed to copy " + source.string() + " to " + f + ": the destination is read-only", "the act"},
      {"create", {{"path", f}}, {}, "failed to create file " + f + ": the file is read-only", ""},
  };
  // No write bit at all, whatever else the mode holds.
  for (mode_t mode : {0444, 0400, 0550}) {
    // Runs each call under each mode, from a fresh file every time, so that no round depends on
    // what another one wrote.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " mode " + std::to_string(mode));
      // The round before left the file unlocked and rewritten. In the very first round there is no
      // file yet, which `remove` accepts without an error.
      fs::remove(locked);
      // The content has to go in before the write bits are taken away.
      write(locked, "signed");
      ASSERT_EQ(::chmod(locked.c_str(), mode), 0);
      // Built once because the same body is sent twice, first to the locked file and then to the
      // unlocked one.
      auto body = c.body ? std::optional(framed(c.args, *c.body)) : std::nullopt;
      auto r = call(*fs_, c.command, c.body ? Json(nullptr) : c.args, kWrite, body);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(read(locked), "signed");
      struct stat st {};
      ASSERT_EQ(::stat(locked.c_str(), &st), 0);
      // The mask 07777 drops the file type bits, so the mode set above is compared by itself: a
      // refused call must not have changed it.
      EXPECT_EQ(st.st_mode & 07777, mode);
      // Unlocked again (the write bits set for everyone), the same call goes through.
      ASSERT_EQ(::chmod(locked.c_str(), mode | 0222), 0);
      auto again = call(*fs_, c.command, c.body ? Json(nullptr) : c.args, kWrite, body);
      ASSERT_TRUE(again.ok()) << again.error;
      // `create` answers the id of an open file. It is closed here so that the handle does not
      // outlive the round.
      if (again.value.is_number()) {
        ASSERT_TRUE(framework::resources(app_).close(again.value.get<framework::ResourceId>()));
      }
      EXPECT_EQ(read(locked), c.written);
    }
  }
  // No temporary file was left beside it.
  for (auto& e : fs::directory_iterator(cache_ / "document_versions")) EXPECT_EQ(e.path(), locked);

  // Remove and rename keep the platform's rules: a read-only file can be renamed and removed.
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  const fs::path moved = cache_ / "document_versions/v1-old.pdf";
  // Renaming and removing change the entries of the folder and not the content of the file, so on
  // Linux the permissions of the folder count, not the mode of the file.
  ASSERT_TRUE(call(*fs_, "rename", {{"oldPath", f}, {"newPath", moved.string()}}, kWrite).ok());
  ASSERT_TRUE(call(*fs_, "remove", {{"path", moved.string()}}, kWrite).ok());
  EXPECT_FALSE(fs::exists(moved));
}

TEST_F(FsPluginTest, StatExistsReadDir) {
  write(docs() / "s.pdf", "12345");
  fs::create_directories(docs() / "folder");
  auto st = call(*fs_, "stat", {{"path", (docs() / "s.pdf").string()}}, {grant(7)});
  ASSERT_TRUE(st.ok()) << st.error;
  EXPECT_EQ(st.value["size"], 5);
  EXPECT_EQ(st.value["isFile"], true);
  EXPECT_EQ(st.value["isDirectory"], false);

  const std::vector<CommandGrant> exists_grants = {grant(), grant(5)};
  EXPECT_EQ(call(*fs_, "exists", {{"path", (docs() / "s.pdf").string()}}, exists_grants).value, true);
  // A missing file inside the scope is an ordinary answer, false. The next line asks about a path
  // outside it and gets a refusal instead of true or false.
  EXPECT_EQ(call(*fs_, "exists", {{"path", (docs() / "none").string()}}, exists_grants).value, false);
  EXPECT_EQ(call(*fs_, "exists", {{"path", "/etc/passwd"}}, exists_grants).error, "forbidden path: /etc/passwd");

  // The folder is a direct child of the application cache, which the global scope covers, so a
  // grant without a scope number is enough.
  auto dir = call(*fs_, "read_dir", {{"path", docs().string()}}, kUnscoped);
  ASSERT_TRUE(dir.ok()) << dir.error;
  // A map, because a directory is listed in no fixed order.
  std::map<std::string, bool> names;
  for (const auto& e : dir.value) names[e["name"]] = e["isDirectory"];
  EXPECT_EQ(names, (std::map<std::string, bool>{{"folder", true}, {"s.pdf", false}}));
  // The home folder is not among the global `fs` entries, so the same grant does not open it.
  EXPECT_FALSE(call(*fs_, "read_dir", {{"path", home_.string()}}, kUnscoped).ok());
}

TEST_F(FsPluginTest, WatchReportsChangesUntilClosed) {
  fs::create_directories(docs() / "watched");
  // The call answers a resource id; the changes arrive later as `fs-watch` events that carry the
  // same id.
  auto w = call(*fs_, "watch", {{"paths", {(docs() / "watched").string()}}}, {grant(6)});
  ASSERT_TRUE(w.ok()) << w.error;
  const Json rid = w.value;
  write(docs() / "watched/new.pdf", "x");
  // Filtered by id and kind, since a single write can raise more than one event.
  auto ev = wait_event("fs-watch", [&](const Json& p) { return p["rid"] == rid && p["kind"] == "create"; });
  ASSERT_TRUE(ev) << "no create event";
  // The event carries the resolved path, so the expected one is resolved too; the two would differ
  // if the temporary folder were reached through a link.
  EXPECT_EQ((*ev)["paths"][0], (fs::canonical(docs()) / "watched/new.pdf").string());
  // Ends the first watch before the folder above it is watched.
  ASSERT_TRUE(framework::resources(app_).close(rid.get<framework::ResourceId>()).ok());

  // A whole-file write shows as one change of the file; its temporary never appears.
  auto w2 = call(*fs_, "watch", {{"paths", {docs().string()}}}, {grant(6)});
  ASSERT_TRUE(w2.ok()) << w2.error;
  ASSERT_TRUE(call(*fs_, "write_file", {{"path", (docs() / "doc.pdf").string()}, {"data", b64("pdf")}}, kWrite).ok());
  // The expected kind is `modify`, although `doc.pdf` did not exist before this write.
  auto mod = wait_event("fs-watch", [&](const Json& p) { return p["rid"] == w2.value && p["kind"] == "modify"; });
  ASSERT_TRUE(mod) << "no modify event";
  EXPECT_EQ((*mod)["paths"][0], (fs::canonical(docs()) / "doc.pdf").string());
  {
    // Holds the event list still while it is read. The loop covers what both watches have recorded
    // so far.
    std::lock_guard<std::mutex> g(events_lock_);
    for (const auto& [name, payload] : events_)
      EXPECT_EQ(payload["paths"][0].get<std::string>().find(".part."), std::string::npos) << payload;
  }
  ASSERT_TRUE(framework::resources(app_).close(w2.value.get<framework::ResourceId>()).ok());

  // A path outside the scopes is refused before anything is watched.
  fs::create_directories(docs() / "watched/deeper");
  // `watched` alone was accepted above. The second path lies one level too deep for scope 6, and
  // that is enough to refuse the whole call.
  EXPECT_EQ(call(*fs_, "watch", {{"paths", {(docs() / "watched").string(), (docs() / "watched/deeper").string()}}}, {grant(6)}).error,
            "forbidden path: " + (docs() / "watched/deeper").string());
}

TEST_F(FsPluginTest, BadArguments) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const int app_cache = static_cast<int>(framework::BaseDirectory::AppCache);
  // 010000 is octal for 4096, one more than the highest mode, 07777 or 4095. A JSON array in place
  // of the argument object counts as having no members, so `exists` reports `path` as missing. The
  // absolute path given with `baseDir` fails on its form, and the answer is an argument error, not
  // a forbidden path.
  const std::vector<Case> cases = {
      {"read_text_file", Json::object(), "invalid args `path` for command `read_text_file`: command read_text_file missing required key path"},
      {"read_text_file", {{"path", 3}}, "invalid args `path` for command `read_text_file`: invalid type: integer `3`, expected a string"},
      {"write_file", {{"path", "a"}, {"data", ""}, {"options", {{"append", "yes"}}}},
       "invalid args `options` for command `write_file`: invalid type: string \"yes\", expected a boolean"},
      {"mkdir", {{"path", "a"}, {"options", {{"mode", 010000}}}},
       "invalid args `options` for command `mkdir`: `mode` must be a whole number from 0 to 4095"},
      {"mkdir", {{"path", "a"}, {"options", {{"mode", -1}}}},
       "invalid args `options` for command `mkdir`: invalid value: integer `-1`, expected u32"},
      {"read_text_file", {{"path", "x"}, {"options", {{"baseDir", "1"}}}},
       "invalid args `options` for command `read_text_file`: invalid type: string \"1\", expected u16"},
      {"watch", {{"paths", 3}}, "invalid args `paths` for command `watch`: invalid type: integer `3`, expected a sequence"},
      {"watch", {{"paths", {"a", 3}}}, "invalid args `paths` for command `watch`: invalid type: integer `3`, expected a string"},
      {"watch", Json::object(), "invalid args `paths` for command `watch`: command watch missing required key paths"},
      {"ftruncate", Json::object(), "invalid args `rid` for command `ftruncate`: command ftruncate missing required key rid"},
      {"exists", Json::array({"/etc/passwd"}), "invalid args `path` for command `exists`: command exists missing required key path"},
      {"read_text_file", {{"path", "x"}, {"options", {{"baseDir", 99}}}},
       "invalid args `options` for command `read_text_file`: `baseDir` is not a known base directory"},
      {"read_text_file", {{"path", "/etc/passwd"}, {"options", {{"baseDir", app_cache}}}},
       "invalid args `path` for command `read_text_file`: the path must be relative when a base directory is given"},
      {"write_file", {{"path", (cache_ / "case_documents/a").string()}, {"data", "@@@"}},
       "invalid args `data` for command `write_file`: not valid base64"},
      {"read_text_file_lines_next", {{"rid", -4}}, "invalid args `rid` for command `read_text_file_lines_next`: expected a resource id"},
  };
  // The commands run with the write grants whatever they do, because the errors expected here are
  // about the arguments and not about scopes.
  for (const auto& c : cases) EXPECT_EQ(call(*fs_, c.command, c.args, kWrite).error, c.error) << c.command << c.args;
  // The path in the base64 case lies inside the scope, so the write could have gone ahead; the bad
  // data was found before a file was created.
  EXPECT_FALSE(fs::exists(cache_ / "case_documents/a"));
  // `{}` is a valid header, but with no NUL after it the body cannot be split. The text names no
  // member, because the body as a whole is at fault.
  auto body = call(*fs_, "write_file", nullptr, kWrite, std::vector<std::uint8_t>{'{', '}'});
  EXPECT_EQ(body.error, "invalid args for command `write_file`: a byte body is a JSON header, a NUL byte, then the data");
  EXPECT_EQ(call(*fs_, "open", Json::object()).error, "Command open not found");
}

}  // namespace
