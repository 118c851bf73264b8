#include "framework/plugins/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "framework/read_only.h"
#include "framework/resource_table.h"
#include "framework/scope.h"

using base::Result;
using base::Error;
using base::err;

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;
using scope::Follow;

// Reading a file whole into memory stops here; the page reads larger files line by line.
constexpr std::uint64_t kMaxWholeRead = 1ull << 30;
// One line of read_text_file_lines_next.
constexpr std::size_t kMaxLine = 64u << 20;
// The event that carries a watch's changes to the page.
constexpr const char* kWatchEvent = "fs-watch";

std::string os_error(int e) { return std::strerror(e); }

/// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- arguments -------------------------------------------------------------------------------

/// Arguments of one call: the JSON object, plus the bytes of a framed body ("{json}\0bytes").
struct CallArgs {
  std::string command;
  Json json = Json::object();
  const std::uint8_t* data = nullptr;  // bytes after the header of a framed body
  std::size_t data_size = 0;
  bool has_body_data = false;
};

Error invalid(const CallArgs& a, std::string_view key, std::string_view why) {
  return err("invalid args `" + std::string(key) + "` for command `" + a.command + "`: " + std::string(why));
}

/// Reads the arguments; a raw body is a JSON header, a NUL byte, then the data.
Result<CallArgs> read_args(const InvokeCall& call) {
  CallArgs a;
  a.command = call.command;
  if (call.body) {
    const auto& b = *call.body;
    const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(b.data(), 0, b.size()));
    if (!nul) return err("invalid args for command `" + a.command + "`: a byte body is a JSON header, a NUL byte, then the data");
    a.json = Json::parse(b.data(), nul, nullptr, false);
    if (a.json.is_discarded() || !a.json.is_object()) {
      return err("invalid args for command `" + a.command + "`: the header of the byte body is not a JSON object");
    }
    a.data = nul + 1;
    a.data_size = b.size() - static_cast<std::size_t>(nul + 1 - b.data());
    a.has_body_data = true;
    return a;
  }
  if (call.args.is_null()) return a;
  if (!call.args.is_object()) return err("invalid args for command `" + a.command + "`: expected an object");
  a.json = call.args;
  return a;
}

Result<std::string> text_arg(const CallArgs& a, const char* key) {
  auto it = a.json.find(key);
  if (it == a.json.end() || it->is_null()) return invalid(a, key, "missing field `" + std::string(key) + "`");
  if (!it->is_string()) return invalid(a, key, "expected a string");
  return it->get<std::string>();
}

const Json* options_of(const CallArgs& a) {
  auto it = a.json.find("options");
  return (it != a.json.end() && it->is_object()) ? &*it : nullptr;
}

Result<bool> flag_option(const CallArgs& a, const char* key, bool fallback) {
  const Json* o = options_of(a);
  if (!o) return fallback;
  auto it = o->find(key);
  if (it == o->end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return invalid(a, "options", std::string("`") + key + "` must be true or false");
  return it->get<bool>();
}

/// A whole number from 0 to the largest file offset; fails for negative, fractional or huge values.
Result<std::int64_t> length_value(const CallArgs& a, const char* key, const Json& v) {
  const char* why = "expected a whole number from 0 to 9223372036854775807";
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid(a, key, why);
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n < 0) return invalid(a, key, why);
    return n;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= 0) || d != std::floor(d) || d >= 9.2e18) return invalid(a, key, why);
    return static_cast<std::int64_t>(d);
  }
  return invalid(a, key, why);
}

/// Mode bits of a new file or folder; only permission bits are taken.
Result<std::optional<mode_t>> mode_option(const CallArgs& a) {
  const Json* o = options_of(a);
  if (!o) return std::optional<mode_t>();
  auto it = o->find("mode");
  if (it == o->end() || it->is_null()) return std::optional<mode_t>();
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 07777) {
    return invalid(a, "options", "`mode` must be a whole number from 0 to 4095");
  }
  return std::optional<mode_t>(static_cast<mode_t>(it->get<std::int64_t>() & 0777));
}

/// The path named by `key` (with the base folder named by `base_key` in options), made absolute.
Result<fs::path> path_arg(const CallArgs& a, const AppHandle& app, const char* key, const char* base_key = "baseDir") {
  auto text = text_arg(a, key);
  if (!text) return err(text.error());
  if (text->empty()) return invalid(a, key, "the path is empty");
  fs::path p(*text);
  const Json* o = options_of(a);
  if (!o) return p;
  auto b = o->find(base_key);
  if (b == o->end() || b->is_null()) return p;
  if (!b->is_number_integer() || b->get<std::int64_t>() < 1 ||
      b->get<std::int64_t>() > static_cast<std::int64_t>(BaseDirectory::Template)) {
    return invalid(a, "options", std::string("`") + base_key + "` is not a known base directory");
  }
  if (p.is_absolute()) return invalid(a, key, "the path must be relative when a base directory is given");
  auto folder = app.resolve(static_cast<BaseDirectory>(b->get<std::int64_t>()));
  if (!folder) return err(folder.error());
  return *folder / p;
}

// ---- base64 ----------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> base64_decode(std::string_view s) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (s.size() % 4 == 1) return err("not valid base64");
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return err("not valid base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

/// The data of a write: the framed body's bytes, or the `data` member (base64 for bytes, or text).
Result<std::vector<std::uint8_t>> data_arg(const CallArgs& a, bool text) {
  if (a.has_body_data) return std::vector<std::uint8_t>(a.data, a.data + a.data_size);
  auto d = text_arg(a, "data");
  if (!d) return err(d.error());
  if (text) return std::vector<std::uint8_t>(d->begin(), d->end());
  auto bytes = base64_decode(*d);
  if (!bytes) return invalid(a, "data", bytes.error());
  return bytes;
}

// ---- file work -------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return err("failed to open file " + path.string() + ": " + os_error(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return err("failed to read file " + path.string() + ": " + os_error(errno));
  if (S_ISDIR(st.st_mode)) return err("failed to read file " + path.string() + ": " + os_error(EISDIR));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeRead) {
    return err("failed to read file " + path.string() + ": the file is larger than 1 GiB");
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);  // the file may grow while it is read
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("failed to read file " + path.string() + ": " + os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kMaxWholeRead) return err("failed to read file " + path.string() + ": the file is larger than 1 GiB");
  }
  out.resize(got);
  return out;
}

/// A name for a temporary file beside `path`: ".{name}.part.{random}.tmp", hidden from the scopes.
fs::path temp_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".part.%08x%04x.tmp", rd(), counter++ & 0xffff);
  return path.parent_path() / ("." + path.filename().string() + suffix);
}

/// Whether a file name is one of temp_beside()'s.
bool is_own_temporary(std::string_view name) {
  constexpr std::string_view tail = ".tmp";
  if (name.size() < 20 || name[0] != '.' || name.substr(name.size() - tail.size()) != tail) return false;
  const std::size_t part = name.rfind(".part.");
  return part != std::string_view::npos && part > 1 && name.size() - part == 22;
}

/// The mode the new content of `path` takes just before it replaces the old file (`before` as it
/// was when the write began); refused when the file became read-only meanwhile.
Result<mode_t> replaceable(const fs::path& path, const struct stat& before) {
  auto now = read_only::writable_target(path);
  if (!now) return err(now.error());
  return (now->has_value() ? (*now)->st_mode : before.st_mode) & 07777;
}

/// How write_file treats the file that is there.
struct WriteMode {
  bool append = false;
  bool create = true;
  bool create_new = false;
  std::optional<mode_t> mode;
};

/// Writes a whole file: appends in place, or writes a temporary file beside it and renames it over
/// the old one, so a failed write leaves the old content as it was.
Result<void> write_whole(const fs::path& path, const std::uint8_t* data, std::size_t size, const WriteMode& m) {
  const std::string fail = "failed to write file " + path.string() + ": ";
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return err(fail + os_error(EISDIR));
  if (exists && m.create_new) return err(fail + os_error(EEXIST));
  if (!exists && !m.create && !m.create_new) return err(fail + os_error(ENOENT));
  if (exists) {
    auto writable = read_only::may_write(path, st);
    if (!writable) return err(fail + writable.error());
  }

  if (m.append) {
    Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (m.create_new ? O_EXCL : 0),
                m.mode.value_or(0644)));
    if (f.fd < 0) return err(fail + os_error(errno));
    if (!write_all(f.fd, data, size)) return err(fail + os_error(errno));
    if (::close(f.release()) != 0) return err(fail + os_error(errno));
    return {};
  }

  const fs::path tmp = temp_beside(path);
  // A new file gets the requested mode under the umask; a replaced file keeps its mode.
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : m.mode.value_or(0666)));
  if (f.fd < 0) return err(fail + os_error(errno));
  auto discard = [&](const std::string& reason) {
    ::unlink(tmp.c_str());
    return err(fail + reason);
  };
  if (!write_all(f.fd, data, size)) return discard(os_error(errno));
  if (exists) {
    // The file may have been locked while the new content was written.
    auto now = replaceable(path, st);
    if (!now) return discard(now.error());
    if (::fchmod(f.fd, *now) != 0) return discard(os_error(errno));
  }
  if (::close(f.release()) != 0) return discard(os_error(errno));
  if (m.create_new) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) return discard(os_error(errno));
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return discard(os_error(errno));
  }
  return {};
}

/// A refusal of the copy's destination as the copy's error names it.
std::string destination_reason(const std::string& reason) {
  return reason == read_only::kReason ? "the destination is read-only" : reason;
}

Result<void> copy_whole(const fs::path& from, const fs::path& to) {
  const std::string fail = "failed to copy " + from.string() + " to " + to.string() + ": ";
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return err(fail + os_error(errno));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return err(fail + os_error(errno));
  if (!S_ISREG(st.st_mode)) return err(fail + "the source is not a regular file");
  struct stat dst;
  if (::stat(to.c_str(), &dst) == 0) {
    if (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) return err(fail + "source and destination are the same file");
    if (S_ISDIR(dst.st_mode)) return err(fail + os_error(EISDIR));
    auto writable = read_only::may_write(to, dst);
    if (!writable) return err(fail + destination_reason(writable.error()));
  }
  const fs::path tmp = temp_beside(to);
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return err(fail + os_error(errno));
  auto discard = [&](const std::string& reason) {
    ::unlink(tmp.c_str());
    return err(fail + reason);
  };
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(os_error(errno));
    }
    if (n == 0) break;
    if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(n))) return discard(os_error(errno));
  }
  // The destination may have been locked while the copy was written.
  auto now = read_only::writable_target(to);
  if (!now) return discard(destination_reason(now.error()));
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return discard(os_error(errno));
  if (::close(out.release()) != 0) return discard(os_error(errno));
  if (::rename(tmp.c_str(), to.c_str()) != 0) return discard(os_error(errno));
  return {};
}

double millis(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1e6; }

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
  WriteHandle(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~WriteHandle() override { close(); }
  void close() override {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  /// Writes all bytes at the handle's position.
  Result<void> write(const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ < 0) return err("the file is closed");
    if (!write_all(fd_, data.data(), data.size())) return err("failed to write file " + path_.string() + ": " + os_error(errno));
    return {};
  }
  /// Sets the file's length.
  Result<void> truncate(std::int64_t len) {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ < 0) return err("the file is closed");
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return err("failed to truncate file " + path_.string() + ": " + os_error(errno));
    return {};
  }

 private:
  std::mutex lock_;
  int fd_;
  fs::path path_;
};

/// The lines of a text file, handed out one by one.
class LineReader final : public Resource {
 public:
  LineReader(FILE* f, fs::path path) : file_(f), path_(std::move(path)) {}
  ~LineReader() override { close(); }
  void close() override {
    std::lock_guard<std::mutex> g(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  /// The next line without its line ending, or none at the end of the file.
  Result<std::optional<std::string>> next() {
    std::lock_guard<std::mutex> g(lock_);
    if (!file_) return std::optional<std::string>();
    std::string line;
    int c;
    bool any = false;
    while ((c = getc_unlocked(file_)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (line.size() >= kMaxLine) return err("failed to read file " + path_.string() + ": a line is longer than 64 MiB");
      line.push_back(static_cast<char>(c));
    }
    if (std::ferror(file_)) return err("failed to read file " + path_.string() + ": " + os_error(errno));
    if (!any) return std::optional<std::string>();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  }

 private:
  std::mutex lock_;
  FILE* file_;
  fs::path path_;
};

/// A watch on files and folders: reports changes as "fs-watch" events until it is closed.
class Watch final : public Resource, public std::enable_shared_from_this<Watch> {
 public:
  Watch(int inotify, int wake) : inotify_(inotify), wake_(wake) {}
  ~Watch() override {
    ::close(inotify_);
    ::close(wake_);
  }
  void close() override {
    std::uint64_t one = 1;
    closed_ = true;
    (void)!::write(wake_, &one, sizeof one);
  }
  /// Adds a path (and for a recursive watch the folders below it).
  bool add(const fs::path& path, bool recursive) {
    int wd = ::inotify_add_watch(inotify_, path.c_str(), kMask);
    if (wd < 0) return false;
    {
      std::lock_guard<std::mutex> g(lock_);
      dirs_[wd] = path;
    }
    std::error_code ec;
    if (recursive && fs::is_directory(path, ec)) {
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) add_one(it->path());
      }
    }
    return true;
  }
  /// Runs the loop on a thread of its own; it ends when the watch is closed.
  void start(AppHandle app, ResourceId rid, bool recursive) {
    auto self = shared_from_this();
    std::thread([self, app, rid, recursive] { self->loop(app, rid, recursive); }).detach();
  }

 private:
  static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY | IN_CLOSE_WRITE |
                                         IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

  void add_one(const fs::path& path) {
    int wd = ::inotify_add_watch(inotify_, path.c_str(), kMask);
    if (wd < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    dirs_[wd] = path;
  }

  void loop(AppHandle app, ResourceId rid, bool recursive) {
    alignas(struct inotify_event) char buf[16384];
    while (!closed_) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (closed_ || (fds[1].revents & POLLIN)) return;
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        fs::path where;
        {
          std::lock_guard<std::mutex> g(lock_);
          auto it = dirs_.find(ev->wd);
          if (it == dirs_.end()) continue;
          where = it->second;
          if (ev->mask & IN_IGNORED) dirs_.erase(it);
        }
        if (ev->mask & IN_IGNORED) continue;
        if (ev->len > 0 && is_own_temporary(ev->name)) {
          // A whole-file write: its temporary stays unseen, its rename into place is one change.
          if (ev->mask & IN_MOVED_FROM) temp_cookies_.push_back(ev->cookie);
          continue;
        }
        bool written = false;
        if ((ev->mask & IN_MOVED_TO) && ev->cookie != 0) {
          auto c = std::find(temp_cookies_.begin(), temp_cookies_.end(), ev->cookie);
          if (c != temp_cookies_.end()) {
            temp_cookies_.erase(c);
            written = true;
          }
        }
        if (temp_cookies_.size() > 64) temp_cookies_.erase(temp_cookies_.begin());
        if (ev->len > 0) where /= ev->name;
        if (recursive && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && (ev->mask & IN_ISDIR)) add_one(where);
        const char* kind = written                                         ? "modify"
                           : (ev->mask & IN_CREATE)                        ? "create"
                           : (ev->mask & (IN_DELETE | IN_DELETE_SELF))     ? "remove"
                           : (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) ? "rename"
                           : (ev->mask & IN_ATTRIB)                        ? "metadata"
                                                                           : "modify";
        app.emit(kWatchEvent, Json{{"rid", rid}, {"kind", kind}, {"paths", Json::array({where.string()})}});
      }
    }
  }

  std::mutex lock_;
  std::map<int, fs::path> dirs_;
  std::vector<std::uint32_t> temp_cookies_;  // renames of temporaries whose arrival is pending (loop only)
  int inotify_;
  int wake_;
  std::atomic<bool> closed_{false};
};

// ---- commands --------------------------------------------------------------------------------

using Outcome = Result<Json>;
using Work = std::function<void(const CallArgs&, const InvokeCall&)>;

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
  if (!f) return err("failed to open file " + p->string() + ": " + os_error(errno));
  struct stat st;
  if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return err("failed to open file " + p->string() + ": " + os_error(EISDIR));
  }
  return Json(resources(call.app).add(std::make_shared<LineReader>(f, *p)));
}

Outcome cmd_read_text_file_lines_next(const CallArgs& a, const InvokeCall& call) {
  auto it = a.json.find("rid");
  if (it == a.json.end()) return invalid(a, "rid", "missing field `rid`");
  auto rid = resource_id_from_json(*it);
  if (!rid) return invalid(a, "rid", rid.error());
  auto reader = resources(call.app).get_as<LineReader>(*rid);
  if (!reader) return err(reader.error());
  auto line = (*reader)->next();
  if (!line) return err(line.error());
  if (!*line) {
    // The end: the reader is released, so the page need not close it.
    resources(call.app).close(*rid);
    return Json{{"line", nullptr}, {"done", true}};
  }
  return Json{{"line", std::move(**line)}, {"done", false}};
}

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

Outcome cmd_write(const CallArgs& a, const InvokeCall& call, bool text) {
  auto m = write_mode(a);
  if (!m) return err(m.error());
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  auto data = data_arg(a, text);
  if (!data) return err(data.error());
  auto w = write_whole(*p, data->data(), data->size(), *m);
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
  int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err("failed to create file " + p->string() + ": " + os_error(errno));
  return Json(resources(call.app).add(std::make_shared<WriteHandle>(fd, *p)));
}

Result<std::shared_ptr<WriteHandle>> handle_arg(const CallArgs& a, const InvokeCall& call) {
  auto it = a.json.find("rid");
  if (it == a.json.end()) return invalid(a, "rid", "missing field `rid`");
  auto rid = resource_id_from_json(*it);
  if (!rid) return invalid(a, "rid", rid.error());
  return resources(call.app).get_as<WriteHandle>(*rid);
}

Outcome cmd_write_handle(const CallArgs& a, const InvokeCall& call) {
  auto h = handle_arg(a, call);
  if (!h) return err(h.error());
  auto data = data_arg(a, false);
  if (!data) return err(data.error());
  auto w = (*h)->write(*data);
  if (!w) return err(w.error());
  return Json(data->size());
}

Result<std::int64_t> len_arg(const CallArgs& a) {
  auto it = a.json.find("len");
  if (it == a.json.end() || it->is_null()) return std::int64_t{0};
  return length_value(a, "len", *it);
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
  if (::truncate(p->c_str(), static_cast<off_t>(*len)) != 0) {
    return err("failed to truncate file " + p->string() + ": " + os_error(errno));
  }
  return Json(nullptr);
}

Outcome cmd_copy_file(const CallArgs& a, const InvokeCall& call) {
  auto from = checked(a, call, "fromPath", "fromPathBaseDir");
  if (!from) return err(from.error());
  auto to = checked(a, call, "toPath", "toPathBaseDir");
  if (!to) return err(to.error());
  auto c = copy_whole(*from, *to);
  if (!c) return err(c.error());
  return Json(nullptr);
}

Outcome cmd_rename(const CallArgs& a, const InvokeCall& call) {
  auto from = checked(a, call, "oldPath", "oldPathBaseDir", Follow::ExceptLast);
  if (!from) return err(from.error());
  auto to = checked(a, call, "newPath", "newPathBaseDir", Follow::ExceptLast);
  if (!to) return err(to.error());
  if (::rename(from->c_str(), to->c_str()) != 0) {
    return err("failed to rename " + from->string() + " to " + to->string() + ": " + os_error(errno));
  }
  return Json(nullptr);
}

Outcome cmd_remove(const CallArgs& a, const InvokeCall& call) {
  auto recursive = flag_option(a, "recursive", false);
  if (!recursive) return err(recursive.error());
  auto p = checked(a, call, "path", "baseDir", Follow::ExceptLast);
  if (!p) return err(p.error());
  const std::string fail = "failed to remove " + p->string() + ": ";
  struct stat st;
  if (::lstat(p->c_str(), &st) != 0) return err(fail + os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    if (*recursive) {
      std::error_code ec;
      fs::remove_all(*p, ec);  // never follows links inside the folder
      if (ec) return err(fail + ec.message());
    } else if (::rmdir(p->c_str()) != 0) {
      return err(fail + os_error(errno));
    }
  } else if (::unlink(p->c_str()) != 0) {
    return err(fail + os_error(errno));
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
  const mode_t m = mode->value_or(0777);
  if (*recursive) {
    std::error_code ec;
    fs::create_directories(p->parent_path(), ec);
    if (ec) return err("failed to create directory " + p->string() + ": " + ec.message());
    if (::mkdir(p->c_str(), m) != 0 && !(errno == EEXIST && fs::is_directory(*p, ec))) {
      return err("failed to create directory " + p->string() + ": " + os_error(errno));
    }
  } else if (::mkdir(p->c_str(), m) != 0) {
    return err("failed to create directory " + p->string() + ": " + os_error(errno));
  }
  return Json(nullptr);
}

Outcome cmd_stat(const CallArgs& a, const InvokeCall& call) {
  auto raw = path_arg(a, call.app, "path");
  if (!raw) return err(raw.error());
  auto p = scope::resolve_fs_path(call.app, call.grants, *raw);
  if (!p) return err(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return err("failed to get information about " + p->string() + ": " + os_error(errno));
  struct stat lst;
  const bool is_link = ::lstat(raw->lexically_normal().c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return file_info(st, is_link);
}

Outcome cmd_exists(const CallArgs& a, const InvokeCall& call) {
  auto p = checked(a, call, "path");
  if (!p) return err(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) == 0) return Json(true);
  if (errno == ENOENT || errno == ENOTDIR) return Json(false);
  return err("failed to check " + p->string() + ": " + os_error(errno));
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
    const bool link = it->is_symlink(e2);
    out.push_back(Json{{"name", it->path().filename().string()},
                       {"isDirectory", !link && it->is_directory(e2)},
                       {"isFile", !link && it->is_regular_file(e2)},
                       {"isSymlink", link}});
  }
  if (ec) return err("failed to read directory " + p->string() + ": " + ec.message());
  return out;
}

Outcome cmd_watch(const CallArgs& a, const InvokeCall& call) {
  auto recursive = flag_option(a, "recursive", false);
  if (!recursive) return err(recursive.error());
  std::vector<std::string> texts;
  auto it = a.json.find("paths");
  if (it != a.json.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) return invalid(a, "paths", "expected a list of strings");
      texts.push_back(v.get<std::string>());
    }
  } else if (it != a.json.end() && it->is_string()) {
    texts.push_back(it->get<std::string>());
  } else {
    return invalid(a, "paths", "missing field `paths`");
  }
  if (texts.empty()) return invalid(a, "paths", "the list is empty");
  std::vector<fs::path> paths;
  for (const auto& t : texts) {
    CallArgs one = a;
    one.json["path"] = t;
    auto p = checked(one, call, "path");
    if (!p) return err(p.error());
    paths.push_back(*p);
  }
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return err("failed to watch: " + os_error(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(in);
    return err("failed to watch: " + os_error(e));
  }
  auto watch = std::make_shared<Watch>(in, wake);
  for (const auto& p : paths) {
    if (!watch->add(p, *recursive)) return err("failed to watch " + p.string() + ": " + os_error(errno));
  }
  ResourceId rid = resources(call.app).add(watch);
  watch->start(call.app, rid, *recursive);
  return Json(rid);
}

class FsPlugin final : public Plugin {
 public:
  std::string name() const override { return "fs"; }

  bool handle(InvokeCall& call) override {
    using Fn = Outcome (*)(const CallArgs&, const InvokeCall&);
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
    if (it == commands.end()) return false;
    Fn fn = it->second;
    auto shared = std::make_shared<InvokeCall>(std::move(call));
    shared->app.spawn([shared, fn] {
      auto a = read_args(*shared);
      if (!a) return shared->responder.reject(a.error());
      answer(shared->responder, fn(*a, *shared));
    });
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace framework::plugins
