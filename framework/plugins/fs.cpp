/*
 * Carries out the page's file commands. FsPlugin::handle looks up the command, moves the call into
 * a task started with app.spawn and returns; the task answers through the responder. There
 * read_args brings both argument forms into CallArgs, and the command function reads its options,
 * has scope::resolve_fs_path check each path against the call's grants and acts on the path that
 * comes back. `create` and `read_text_file_lines` leave an open object in the app's resource table
 * and give the page its id for later calls. Failures travel up as Result texts and end as
 * rejections.
 */
#include "framework/plugins/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/fd.h"
#include "base/os_error.h"
#include "framework/arguments.h"
#include "framework/atomic_write.h"
#include "framework/plugins/fs_watch.h"
#include "framework/read_only.h"
#include "framework/resource_table.h"
#include "framework/scope.h"

using base::Result;
using base::err;
using base::os_error_text;

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;
using scope::Follow;

// Reading a file whole into memory stops here; the page reads larger files line by line.
constexpr std::uint64_t kMaxWholeRead = 1ull << 30;
// One line of read_text_file_lines_next.
constexpr std::size_t kMaxLine = 64u << 20;

// ---- arguments -------------------------------------------------------------------------------

/// Arguments of one call: the JSON members, plus the bytes of a framed body ("{json}\0bytes").
struct CallArgs {
  std::string command;
  // Starts as an empty object, so a call without an argument object reads as one with no members.
  Json json = Json::object();
  // Points into the call's body without copying it, so a CallArgs must not outlive its InvokeCall.
  const std::uint8_t* data = nullptr;  // bytes after the header of a framed body
  std::size_t data_size = 0;
  // Kept apart from data_size because a framed body may end right after the NUL: that is a write
  // of zero bytes, not a missing `data` member.
  bool has_body_data = false;

  /// The reader of the members (for a framed body, those of its header).
  Arguments in() const { return Arguments(command, json, false); }
};

/// Reads the arguments; a raw body is a JSON header, a NUL byte, then the data.
Result<CallArgs> read_args(const InvokeCall& call) {
  CallArgs a;
  a.command = call.command;
  if (call.body) {
    const auto& b = *call.body;
    // The first NUL ends the header, since JSON text cannot hold a raw NUL; later NULs belong to
    // the data.
    const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(b.data(), 0, b.size()));
    if (!nul) return err("invalid args for command `" + a.command + "`: a byte body is a JSON header, a NUL byte, then the data");
    // With exceptions turned off, a malformed header yields a discarded value, which is tested
    // next.
    a.json = Json::parse(b.data(), nul, nullptr, false);
    if (a.json.is_discarded() || !a.json.is_object()) {
      return err("invalid args for command `" + a.command + "`: the header of the byte body is not a JSON object");
    }
    a.data = nul + 1;
    // For the body {}\0abc, 6 bytes long, the NUL is at index 2, so the data size is 6 - 3 = 3.
    a.data_size = b.size() - static_cast<std::size_t>(nul + 1 - b.data());
    a.has_body_data = true;
    return a;
  }
  // A value that is not an object has no members, as for every command.
  if (call.args.is_object()) a.json = call.args;
  return a;
}

// The fallback stands in only for an absent flag; an error from reading the options or the flag is
// passed on.
Result<bool> flag_option(const CallArgs& a, const char* key, bool fallback) {
  auto options = a.in().options();
  if (!options) return err(options.error());
  auto flag = options->optional_flag(key);
  if (!flag) return err(flag.error());
  return flag->value_or(fallback);
}

/// Mode bits of a new file or folder; only permission bits are taken.
Result<std::optional<mode_t>> mode_option(const CallArgs& a) {
  auto options = a.in().options();
  if (!options) return err(options.error());
  auto mode = options->optional_integer<std::uint32_t>("mode");
  if (!mode) return err(mode.error());
  // No mode given is a success with an empty optional; the command then picks its own default.
  if (!*mode) return std::optional<mode_t>();
  if (**mode > 07777) return options->fail("mode", "`mode` must be a whole number from 0 to 4095");
  // Values up to 07777 are accepted, but the set-user-ID, set-group-ID and sticky bits are
  // dropped: 04755 (2541) becomes 0755 (493).
  return std::optional<mode_t>(static_cast<mode_t>(**mode & 0777));
}

/// The path `text` given for `key` (with the base folder named by `base_key` in options), made absolute.
Result<fs::path> path_from_text(const CallArgs& a, const AppHandle& app, const char* key, const std::string& text,
                                const char* base_key) {
  const Arguments in = a.in();
  if (text.empty()) return in.fail(key, "the path is empty");
  fs::path p(text);
  auto options = in.options();
  if (!options) return err(options.error());
  auto base = options->optional_base_directory(
      base_key, [&](std::uint16_t) { return std::string("`") + base_key + "` is not a known base directory"; });
  if (!base) return err(base.error());
  // Without a base folder the text is handed on as it stands.
  if (!*base) return p;
  // Joining an absolute path with operator/ would discard the base folder without a word, so the
  // combination is refused.
  if (p.is_absolute()) return in.fail(key, "the path must be relative when a base directory is given");
  auto folder = app.resolve(**base);
  if (!folder) return err(folder.error());
  // Parts such as ".." are not collapsed here; the callers pass the result to
  // scope::resolve_fs_path before using it.
  return *folder / p;
}

/// The path named by `key`, made absolute as path_from_text does.
Result<fs::path> path_arg(const CallArgs& a, const AppHandle& app, const char* key, const char* base_key = "baseDir") {
  auto text = a.in().text(key);
  if (!text) return err(text.error());
  return path_from_text(a, app, key, *text, base_key);
}

/// The data of a write: the framed body's bytes, or the `data` member (base64 for bytes, or text).
Result<std::vector<std::uint8_t>> data_arg(const CallArgs& a, bool text) {
  // The framed bytes take precedence over a `data` member in the header and are used unchanged for
  // text writes too.
  if (a.has_body_data) return std::vector<std::uint8_t>(a.data, a.data + a.data_size);
  auto d = a.in().text("data");
  if (!d) return err(d.error());
  if (text) return std::vector<std::uint8_t>(d->begin(), d->end());
  auto bytes = base::decode_base64(*d);
  if (!bytes) return a.in().fail("data", "not valid base64");
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// ---- file work -------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs the process starts, and the Fd owner closes it
  // on every return below.
  base::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return err("failed to open file " + path.string() + ": " + os_error_text(errno));
  // Asking the open descriptor rather than the path makes the checks apply to the very file being
  // read, even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return err("failed to read file " + path.string() + ": " + os_error_text(errno));
  // Opening a folder read-only succeeds on Linux, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return err("failed to read file " + path.string() + ": " + os_error_text(EISDIR));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeRead) {
    return err("failed to read file " + path.string() + ": the file is larger than 1 GiB");
  }
  // The reported size is only a first guess: files under /proc commonly report 0 and still have
  // content.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // The buffer must have room before each read, because a read of zero bytes returns 0 and would
    // look like the end. A 100-byte file thus grows the buffer to 65636 before the read that finds
    // the end.
    if (got == out.size()) out.resize(out.size() + 65536);  // the file may grow while it is read
    ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; it is simply tried again.
      if (errno == EINTR) continue;
      return err("failed to read file " + path.string() + ": " + os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // Repeats the limit for files that grew or reported too small a size. Exactly 1 GiB still
    // passes.
    if (got > kMaxWholeRead) return err("failed to read file " + path.string() + ": the file is larger than 1 GiB");
  }
  // Cuts off the spare room added for the last read.
  out.resize(got);
  return out;
}



// Milliseconds since the epoch, the unit of a JavaScript Date: 1 s and 500000000 ns give 1000 +
// 500 = 1500.
double millis(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1e6; }

// The caller supplies is_link separately because `st` describes the link's target, so isSymlink
// and isFile can both be true. `readonly` means that no write bit is set for anyone: 0444 gives
// true, 0644 false. It does not tell whether this process may write. `birthtime` is null because
// struct stat has no such field.
Json file_info(const struct stat& st, bool is_link) {
  return Json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", is_link},
              {"size", static_cast<std::uint64_t>(st.st_size)},
              {"mtime", millis(st.st_mtim)},
              {"atime", millis(st.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (st.st_mode & 0222) == 0},
              {"dev", static_cast<std::uint64_t>(st.st_dev)},
              {"ino", static_cast<std::uint64_t>(st.st_ino)},
              {"mode", static_cast<std::uint32_t>(st.st_mode)},
              {"nlink", static_cast<std::uint64_t>(st.st_nlink)},
              {"uid", static_cast<std::uint32_t>(st.st_uid)},
              {"gid", static_cast<std::uint32_t>(st.st_gid)},
              {"rdev", static_cast<std::uint64_t>(st.st_rdev)},
              {"blksize", static_cast<std::uint64_t>(st.st_blksize)},
              {"blocks", static_cast<std::uint64_t>(st.st_blocks)}};
}

// ---- resources -------------------------------------------------------------------------------

/// A file opened for writing by `create`; written by `write`, truncated by `ftruncate`.
class WriteHandle final : public Resource {
 public:
  // Takes ownership of the descriptor; the path serves only the error texts.
  WriteHandle(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~WriteHandle() override { close(); }
  void close() override {
    // Waits for a running write or truncate, so the descriptor cannot be closed, and its number
    // reused for another file, in the middle of one.
    std::lock_guard<std::mutex> g(lock_);
    fd_.reset();
  }
  /// Writes all bytes at the handle's position.
  Result<void> write(const std::vector<std::uint8_t>& data) {
    // Held for the whole write, so the bytes of two calls on the same handle do not mix.
    std::lock_guard<std::mutex> g(lock_);
    if (!fd_.valid()) return err("the file is closed");
    if (!base::write_all(fd_.get(), data.data(), data.size())) return err("failed to write file " + path_.string() + ": " + os_error_text(errno));
    return {};
  }
  /// Sets the file's length.
  Result<void> truncate(std::int64_t len) {
    std::lock_guard<std::mutex> g(lock_);
    if (!fd_.valid()) return err("the file is closed");
    // The write position does not move. After writing 10 bytes and truncating to 0, a write of 5
    // bytes lands at offset 10 and leaves a 15-byte file that starts with 10 zero bytes. A length
    // beyond the end pads with zeros.
    if (::ftruncate(fd_.get(), static_cast<off_t>(len)) != 0) return err("failed to truncate file " + path_.string() + ": " + os_error_text(errno));
    return {};
  }

 private:
  // Guards fd_, which tasks working on the same resource id may use at the same time.
  std::mutex lock_;
  base::Fd fd_;
  fs::path path_;
};

/// The lines of a text file, handed out one by one.
class LineReader final : public Resource {
 public:
  // Takes ownership of the stream; the caller must not close it afterwards.
  LineReader(FILE* f, fs::path path) : file_(f), path_(std::move(path)) {}
  ~LineReader() override { close(); }
  void close() override {
    std::lock_guard<std::mutex> g(lock_);
    if (file_) std::fclose(file_);
    // Cleared so that a second close, such as the destructor's after an explicit one, does
    // nothing.
    file_ = nullptr;
  }
  /// The next line without its line ending, or none at the end of the file.
  Result<std::optional<std::string>> next() {
    std::lock_guard<std::mutex> g(lock_);
    // A closed reader reports the end of the file, not an error as WriteHandle does.
    if (!file_) return std::optional<std::string>();
    std::string line;
    int c;
    // Tells an empty line from the end of the file: "a\n\n" gives "a", then "", then none.
    bool any = false;
    // The variant without stdio's own lock per character is enough here, because lock_ is held for
    // the whole line.
    while ((c = getc_unlocked(file_)) != EOF) {
      any = true;
      if (c == '\n') break;
      // A line of exactly 64 MiB passes; the limit keeps a file without line breaks from filling
      // memory.
      if (line.size() >= kMaxLine) return err("failed to read file " + path_.string() + ": a line is longer than 64 MiB");
      line.push_back(static_cast<char>(c));
    }
    // getc reports EOF for a read error as well, so without this test a failure would pass for the
    // last line.
    if (std::ferror(file_)) return err("failed to read file " + path_.string() + ": " + os_error_text(errno));
    if (!any) return std::optional<std::string>();
    // Removes the rest of a "\r\n" ending; a carriage return elsewhere in the line stays.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  }

 private:
  std::mutex lock_;
  FILE* file_;
  fs::path path_;
};


// ---- commands --------------------------------------------------------------------------------

using Outcome = Result<Json>;

/// Answers the call from a task: a JSON value or an error text.
void answer(const Responder& r, const Outcome& o) {
  if (o) r.resolve(*o);
  else r.reject(o.error());
}

/// Reads and checks one path argument; the answered path is the one to act on.
Result<fs::path> checked(const CallArgs& a, const InvokeCall& call, const char* key, const char* base_key = "baseDir",
                         Follow follow = Follow::All) {
  auto p = path_arg(a, call.app, key, base_key);
  if (!p) return err(p.error());
  // With Follow::All the result names a link's target; commands that act on the link itself ask
  // for ExceptLast.
  return scope::resolve_fs_path(call.app, call.grants, *p, follow);
}

Outcome cmd_read_text_file(const CallArgs& a, const InvokeCall& call) {
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  auto bytes = read_whole(*p);
  if (!bytes) return err(bytes.error());
  return Json(std::string(bytes->begin(), bytes->end()));
}

Outcome cmd_read_text_file_lines(const CallArgs& a, const InvokeCall& call) {
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  FILE* f = std::fopen(p->c_str(), "rbe");
  if (!f) return err("failed to open file " + p->string() + ": " + os_error_text(errno));
  struct stat st;
  // fopen for reading accepts a folder, so it is refused now rather than at the first line.
  if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return err("failed to open file " + p->string() + ": " + os_error_text(EISDIR));
  }
  // From here the LineReader owns the stream, and the page gets the id to pass to
  // read_text_file_lines_next.
  return Json(resources(call.app).add(std::make_shared<LineReader>(f, *p)));
}

Outcome cmd_read_text_file_lines_next(const CallArgs& a, const InvokeCall& call) {
  auto rid = a.in().resource_id("rid");
  if (!rid) return err(rid.error());
  auto reader = resources(call.app).get_as<LineReader>(*rid);
  if (!reader) return err(reader.error());
  auto line = (*reader)->next();
  // An error leaves the reader in the table; this command releases it only at the end of the file.
  if (!line) return err(line.error());
  if (!*line) {
    // The end: the reader is released, so the page need not close it.
    resources(call.app).close(*rid);
    return Json{{"line", nullptr}, {"done", true}};
  }
  return Json{{"line", std::move(**line)}, {"done", false}};
}

// Collects the write options for write_file_atomically. Left out, they mean: replace the content,
// create the file if missing, and no particular mode.
Result<WriteMode> write_mode(const CallArgs& a) {
  WriteMode m;
  auto append = flag_option(a, "append", false);
  if (!append) return err(append.error());
  auto create = flag_option(a, "create", true);
  if (!create) return err(create.error());
  auto create_new = flag_option(a, "createNew", false);
  if (!create_new) return err(create_new.error());
  auto mode = mode_option(a);
  if (!mode) return err(mode.error());
  m.append = *append;
  m.create = *create;
  m.create_new = *create_new;
  m.mode = *mode;
  return m;
}

// Options, path and data are all read before the file is touched, so a bad argument leaves it as
// it was. `text` decides how a `data` member is read, as plain text or as base64.
Outcome cmd_write(const CallArgs& a, const InvokeCall& call, bool text) {
  auto m = write_mode(a);
  if (!m) return err(m.error());
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  auto data = data_arg(a, text);
  if (!data) return err(data.error());
  auto w = write_file_atomically(*p, data->data(), data->size(), *m);
  if (!w) return err(w.error());
  return Json(nullptr);
}

Outcome cmd_create(const CallArgs& a, const InvokeCall& call) {
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  // Emptying a read-only file is a write onto it.
  if (auto writable = read_only::writable_target(*p); !writable) {
    return err("failed to create file " + p->string() + ": " + writable.error());
  }
  // Unlike the write commands, this empties the file in place. The mode applies only to a new file
  // and is reduced by the umask: 0666 under 022 gives 0644.
  int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err("failed to create file " + p->string() + ": " + os_error_text(errno));
  return Json(resources(call.app).add(std::make_shared<WriteHandle>(fd, *p)));
}

Result<std::shared_ptr<WriteHandle>> handle_arg(const CallArgs& a, const InvokeCall& call) {
  auto rid = a.in().resource_id("rid");
  if (!rid) return err(rid.error());
  // The shared pointer keeps the handle object alive during the call even if its id is closed
  // meanwhile; its methods then answer "the file is closed".
  return resources(call.app).get_as<WriteHandle>(*rid);
}

Outcome cmd_write_handle(const CallArgs& a, const InvokeCall& call) {
  auto h = handle_arg(a, call);
  if (!h) return err(h.error());
  auto data = data_arg(a, false);
  if (!data) return err(data.error());
  auto w = (*h)->write(*data);
  if (!w) return err(w.error());
  // write either stores all bytes or fails, so the count answered is the full size of the data.
  return Json(data->size());
}

Result<std::int64_t> len_arg(const CallArgs& a) {
  auto len = a.in().optional_u64("len");
  if (!len) return err(len.error());
  // Without `len` the file is emptied.
  if (!*len) return std::int64_t{0};
  // A length is a file offset.
  if (**len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The bound is the largest off_t of 64 bits; a larger value would turn negative in the cast
    // below.
    return a.in().fail("len", "expected a whole number from 0 to 9223372036854775807");
  }
  return static_cast<std::int64_t>(**len);
}

Outcome cmd_ftruncate(const CallArgs& a, const InvokeCall& call) {
  auto len = len_arg(a);
  if (!len) return err(len.error());
  auto h = handle_arg(a, call);
  if (!h) return err(h.error());
  auto t = (*h)->truncate(*len);
  if (!t) return err(t.error());
  return Json(nullptr);
}

Outcome cmd_truncate(const CallArgs& a, const InvokeCall& call) {
  auto len = len_arg(a);
  if (!len) return err(len.error());
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  if (auto writable = read_only::writable_target(*p); !writable) {
    return err("failed to truncate file " + p->string() + ": " + writable.error());
  }
  // Works by path without a handle. truncate does not create a missing file, and a length beyond
  // the end pads with zeros.
  if (::truncate(p->c_str(), static_cast<off_t>(*len)) != 0) {
    return err("failed to truncate file " + p->string() + ": " + os_error_text(errno));
  }
  return Json(nullptr);
}

Outcome cmd_copy_file(const CallArgs& a, const InvokeCall& call) {
  // Each side has its own base directory option, and both paths must pass the check before
  // anything is copied.
  auto from = checked(a, call, "fromPath", "fromPathBaseDir");
  if (!from) return err(from.error());
  auto to = checked(a, call, "toPath", "toPathBaseDir");
  if (!to) return err(to.error());
  auto c = copy_file_atomically(*from, *to);
  if (!c) return err(c.error());
  return Json(nullptr);
}

Outcome cmd_rename(const CallArgs& a, const InvokeCall& call) {
  // The last part is not followed, so renaming a link moves the link and leaves its target alone.
  auto from = checked(a, call, "oldPath", "oldPathBaseDir", Follow::ExceptLast);
  if (!from) return err(from.error());
  auto to = checked(a, call, "newPath", "newPathBaseDir", Follow::ExceptLast);
  if (!to) return err(to.error());
  // An existing file at the new path is replaced in one step. Across file systems the call fails
  // with EXDEV, and no copy is attempted instead.
  if (::rename(from->c_str(), to->c_str()) != 0) {
    return err("failed to rename " + from->string() + " to " + to->string() + ": " + os_error_text(errno));
  }
  return Json(nullptr);
}

Outcome cmd_remove(const CallArgs& a, const InvokeCall& call) {
  auto recursive = flag_option(a, "recursive", false);
  if (!recursive) return err(recursive.error());
  // The last part is not followed, so removing a link does not remove what it points to.
  auto p = checked(a, call, "path", "baseDir", Follow::ExceptLast);
  if (!p) return err(p.error());
  const std::string fail = "failed to remove " + p->string() + ": ";
  struct stat st;
  // lstat keeps to the same rule: a link to a folder is not a folder here and goes to unlink, even
  // when `recursive` is set.
  if (::lstat(p->c_str(), &st) != 0) return err(fail + os_error_text(errno));
  if (S_ISDIR(st.st_mode)) {
    if (*recursive) {
      std::error_code ec;
      fs::remove_all(*p, ec);  // never follows links inside the folder
      if (ec) return err(fail + ec.message());
    } else if (::rmdir(p->c_str()) != 0) {
      // rmdir refuses a folder that still has entries, so contents are deleted only when
      // `recursive` is set.
      return err(fail + os_error_text(errno));
    }
  } else if (::unlink(p->c_str()) != 0) {
    return err(fail + os_error_text(errno));
  }
  return Json(nullptr);
}

Outcome cmd_mkdir(const CallArgs& a, const InvokeCall& call) {
  auto recursive = flag_option(a, "recursive", false);
  if (!recursive) return err(recursive.error());
  auto mode = mode_option(a);
  if (!mode) return err(mode.error());
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  // The umask reduces this in mkdir, whether given or default: 0777 under 022 gives 0755.
  const mode_t m = mode->value_or(0777);
  if (*recursive) {
    std::error_code ec;
    // Parents get the default mode; the requested one goes to the last folder alone. For a/b/c
    // with mode 0700, a and b are made with 0777 less the umask and c with 0700.
    fs::create_directories(p->parent_path(), ec);
    if (ec) return err("failed to create directory " + p->string() + ": " + ec.message());
    // In recursive mode a folder that is already there counts as success, so the call can be
    // repeated. A file of that name is still an error, and without `recursive` so is an existing
    // folder.
    if (::mkdir(p->c_str(), m) != 0 && !(errno == EEXIST && fs::is_directory(*p, ec))) {
      return err("failed to create directory " + p->string() + ": " + os_error_text(errno));
    }
  } else if (::mkdir(p->c_str(), m) != 0) {
    return err("failed to create directory " + p->string() + ": " + os_error_text(errno));
  }
  return Json(nullptr);
}

Outcome cmd_stat(const CallArgs& a, const InvokeCall& call) {
  // Reads the path without `checked` because the unresolved form is needed again for the link test
  // below.
  auto raw = path_arg(a, call.app, "path");
  if (!raw) return err(raw.error());
  auto p = scope::resolve_fs_path(call.app, call.grants, *raw);
  if (!p) return err(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return err("failed to get information about " + p->string() + ": " + os_error_text(errno));
  struct stat lst;
  // The resolved path has its links followed and could not show that the page named a link, so the
  // path as given is examined. If this lstat fails, isSymlink is just false.
  const bool is_link = ::lstat(raw->lexically_normal().c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return file_info(st, is_link);
}

Outcome cmd_exists(const CallArgs& a, const InvokeCall& call) {
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) == 0) return Json(true);
  // ENOTDIR arises when a parent part is a file, as in notes.txt/x, so nothing can exist there.
  // Other errors, such as a denied search of a parent folder, leave the question open and are
  // reported.
  if (errno == ENOENT || errno == ENOTDIR) return Json(false);
  return err("failed to check " + p->string() + ": " + os_error_text(errno));
}

Outcome cmd_read_dir(const CallArgs& a, const InvokeCall& call) {
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  std::error_code ec;
  fs::directory_iterator it(*p, ec);
  if (ec) return err("failed to read directory " + p->string() + ": " + ec.message());
  Json out = Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err("failed to read directory " + p->string() + ": " + ec.message());
    std::error_code e2;
    // A link is reported as a link only, neither folder nor file, because the other two tests
    // would follow it. Errors in e2 are dropped, so an entry that vanishes during the listing does
    // not fail the whole call.
    const bool link = it->is_symlink(e2);
    out.push_back(Json{{"name", it->path().filename().string()},
                       {"isDirectory", !link && it->is_directory(e2)},
                       {"isFile", !link && it->is_regular_file(e2)},
                       {"isSymlink", link}});
  }
  // A failed increment makes the iterator equal to the end and stops the loop; without this test a
  // partly read folder would pass for a complete one.
  if (ec) return err("failed to read directory " + p->string() + ": " + ec.message());
  return out;
}

Outcome cmd_watch(const CallArgs& a, const InvokeCall& call) {
  auto recursive = flag_option(a, "recursive", false);
  if (!recursive) return err(recursive.error());
  // One path, or a list of them.
  const Arguments in = a.in();
  // Fetched untyped first, since the member may be a string or a list; text_list then reports an
  // element of the wrong kind.
  auto given = in.required("paths");
  if (!given) return err(given.error());
  std::vector<std::string> texts;
  if ((*given)->is_string()) {
    texts.push_back((*given)->get<std::string>());
  } else {
    auto list = in.text_list("paths");
    if (!list) return err(list.error());
    texts = std::move(*list);
  }
  if (texts.empty()) return in.fail("paths", "the list is empty");
  std::vector<fs::path> paths;
  for (const auto& t : texts) {
    auto p = path_from_text(a, call.app, "path", t, "baseDir");
    if (!p) return err(p.error());
    // One refused path ends the call here, before any watch is set up, so the page never gets a
    // watch on only part of its list.
    auto admitted = scope::resolve_fs_path(call.app, call.grants, *p, Follow::All);
    if (!admitted) return err(admitted.error());
    paths.push_back(*admitted);
  }
  auto rid = watch_paths(call.app, paths, *recursive);
  if (!rid) return err(rid.error());
  return Json(*rid);
}

class FsPlugin final : public Plugin {
 public:
  std::string name() const override { return "fs"; }

  bool handle(InvokeCall& call) override {
    using Fn = Outcome (*)(const CallArgs&, const InvokeCall&);
    // Built once on first use. `write` works on a handle from `create`, while `write_file` and
    // `write_text_file` take a path and share cmd_write; their lambdas only fix its `text` flag.
    static const std::map<std::string, Fn, std::less<>> commands = {
        {"copy_file", cmd_copy_file},
        {"create", cmd_create},
        {"exists", cmd_exists},
        {"ftruncate", cmd_ftruncate},
        {"mkdir", cmd_mkdir},
        {"read_dir", cmd_read_dir},
        {"read_text_file", cmd_read_text_file},
        {"read_text_file_lines", cmd_read_text_file_lines},
        {"read_text_file_lines_next", cmd_read_text_file_lines_next},
        {"remove", cmd_remove},
        {"rename", cmd_rename},
        {"stat", cmd_stat},
        {"truncate", cmd_truncate},
        {"watch", cmd_watch},
        {"write", cmd_write_handle},
        {"write_file", [](const CallArgs& a, const InvokeCall& c) { return cmd_write(a, c, false); }},
        {"write_text_file", [](const CallArgs& a, const InvokeCall& c) { return cmd_write(a, c, true); }},
    };
    if (call.command == "read_file") {
      // The one command that answers raw bytes (a Uint8Array in the page).
      auto shared = std::make_shared<InvokeCall>(std::move(call));
      // The lambda shares ownership of the moved call, which therefore lives until the task has
      // answered. Each early return rejects, so the page gets an answer on every path.
      shared->app.spawn([shared] {
        auto a = read_args(*shared);
        if (!a) return shared->responder.reject(a.error());
        auto p = checked(*a, *shared, "path");
        if (!p) return shared->responder.reject(p.error());
        auto bytes = read_whole(*p);
        if (!bytes) return shared->responder.reject(bytes.error());
        shared->responder.resolve_bytes(std::move(*bytes));
      });
      return true;
    }
    auto it = commands.find(call.command);
    // Tested before the call is moved away, so the framework still holds an intact call to answer
    // when the command is unknown.
    if (it == commands.end()) return false;
    Fn fn = it->second;
    auto shared = std::make_shared<InvokeCall>(std::move(call));
    // The shared call also keeps alive the body bytes that CallArgs::data points to while the
    // command runs.
    shared->app.spawn([shared, fn] {
      auto a = read_args(*shared);
      if (!a) return shared->responder.reject(a.error());
      answer(shared->responder, fn(*a, *shared));
    });
    // True says only that the command exists; its success or failure reaches the page later
    // through the responder.
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace framework::plugins

