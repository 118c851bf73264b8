/*
 * Replaces, appends to and copies whole files. A replacement writes a hidden temporary in the
 * target's own folder and renames it over the target, so other programs see the old content or the
 * new, not a mixture. The order is begin(), write(), set_mode() where needed, commit(); an object
 * dropped before a successful commit() deletes its temporary. When replacing or copying over an
 * existing file, the read-only state is checked before the writing and again just before the
 * rename.
 */
#include "framework/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "base/compiler_bugs.h"
#include "base/os_error.h"
#include "framework/read_only.h"

namespace framework {

using base::Result;
using base::err;
using base::os_error_text;
using base::write_all;
namespace fs = std::filesystem;

bool is_own_temporary(std::string_view name) {
  constexpr std::string_view tail = ".tmp";
  if (name.size() < 20 || name[0] != '.' || name.substr(name.size() - tail.size()) != tail) return false;
  // The fixed tail has 22 characters: 6 of ".part.", 12 hex digits and 4 of ".tmp". In
  // ".a.part.0123456789ab.tmp" the tag starts at 2 and the length is 24, so 24 - 2 = 22 matches. A
  // position above 1 demands at least one character of the target's name.
  const std::size_t part = name.rfind(".part.");
  return part != std::string_view::npos && part > 1 && name.size() - part == 22;
}

namespace {

// The tag and ending of the file commands' temporaries, which is_own_temporary() tells.
constexpr std::string_view kFilesTag = ".part.";
// A change to either text or to the number of random digits must be followed in the lengths
// is_own_temporary() compares, or it no longer recognises the temporaries.
constexpr std::string_view kFilesSuffix = ".tmp";

/// A name for a temporary file beside `target`: ".{name}{tag}{12 hex digits}{suffix}".
fs::path temp_beside(const fs::path& target, std::string_view tag, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char random[16];
  // Eight digits come from the random device and four from the counter's low 16 bits, so names
  // made in one process differ even if the random part repeats, until the counter wraps after
  // 65536.
  std::snprintf(random, sizeof random, "%08x%04x", rd(), counter++ & 0xffff);
  // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  std::string name = "." + target.filename().string();
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  name.append(tag).append(random).append(suffix);
  // The temporary must share the target's folder because rename() cannot cross file systems.
  return target.parent_path() / name;
}

/// The mode the new content of `path` takes just before it replaces the old file (`before` as it
/// was when the write began); refused when the file became read-only meanwhile.
Result<mode_t> replaceable(const fs::path& path, const struct stat& before) {
  auto now = read_only::writable_target(path);
  if (!now) return err(now.error());
  // The mask drops the file type and keeps the permission and special bits: 0100644 becomes 0644.
  // A mode changed during the write wins over the one seen at its start.
  return (now->has_value() ? (*now)->st_mode : before.st_mode) & 07777;
}

/// A refusal of the copy's destination as the copy's error names it.
std::string destination_reason(const std::string& reason) {
  return reason == read_only::kReason ? "the destination is read-only" : reason;
}

}  // namespace

Result<FileReplacement> FileReplacement::begin(const fs::path& target, std::string_view tag, std::string_view suffix,
                                               mode_t mode) {
  fs::path temp = temp_beside(target, tag, suffix);
  // O_EXCL makes a name that is already taken, even by a symbolic link, an error instead of
  // opening what is there.
  base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return err(os_error_text(errno));
  return FileReplacement(std::move(fd), std::move(temp), target);
}

// The moved-from object is marked as committed, so its destructor leaves the temporary to the new
// owner.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      committed_(std::exchange(other.committed_, true)) {}

FileReplacement::~FileReplacement() {
  if (committed_) return;
  fd_.reset();
  ::unlink(temp_.c_str());
}

Result<void> FileReplacement::write(const std::uint8_t* data, std::size_t size) {
  if (!write_all(fd_.get(), data, size)) return err(os_error_text(errno));
  return {};
}

Result<void> FileReplacement::set_mode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return err(os_error_text(errno));
  return {};
}

Result<void> FileReplacement::sync() {
  if (::fsync(fd_.get()) != 0) return err(os_error_text(errno));
  return {};
}

Result<void> FileReplacement::commit(bool keep_existing) {
  // A failed close can report a late write error, so it stops the rename; committed_ is then still
  // false and the destructor removes the temporary.
  if (::close(fd_.release()) != 0) return err(os_error_text(errno));
  const int moved = keep_existing ? ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE)
                                  : ::rename(temp_.c_str(), target_.c_str());
  if (moved != 0) return err(os_error_text(errno));
  committed_ = true;
  return {};
}

void FileReplacement::sync_folder() const {
  base::Fd folder(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

Result<void> write_file_atomically(const fs::path& path, const std::uint8_t* data, std::size_t size, const WriteMode& m) {
  const std::string fail = "failed to write file " + path.string() + ": ";
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return err(fail + os_error_text(EISDIR));
  if (exists && m.create_new) return err(fail + os_error_text(EEXIST));
  if (!exists && !m.create && !m.create_new) return err(fail + os_error_text(ENOENT));
  if (exists) {
    auto writable = read_only::may_write(path, st);
    if (!writable) return err(fail + writable.error());
  }

  if (m.append) {
    // O_EXCL repeats the create_new test at the moment of opening, so a file made since the stat()
    // above is refused too.
    base::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (m.create_new ? O_EXCL : 0),
                      m.mode.value_or(0644)));
    if (f.get() < 0) return err(fail + os_error_text(errno));
    if (!write_all(f.get(), data, size)) return err(fail + os_error_text(errno));
    if (::close(f.release()) != 0) return err(fail + os_error_text(errno));
    return {};
  }

  // A new file gets the requested mode under the umask; a replaced file keeps its mode.
  auto next = FileReplacement::begin(path, kFilesTag, kFilesSuffix, exists ? 0600 : m.mode.value_or(0666));
  if (!next) return err(fail + next.error());
  if (auto w = next->write(data, size); !w) return err(fail + w.error());
  if (exists) {
    // The file may have been locked while the new content was written.
    auto now = replaceable(path, st);
    if (!now) return err(fail + now.error());
    // fchmod() ignores the umask, so the old mode is restored exactly; until here the temporary
    // was 0600.
    if (auto c = next->set_mode(*now); !c) return err(fail + c.error());
  }
  // With create_new the rename itself refuses a target that appeared since the stat() above.
  if (auto c = next->commit(m.create_new); !c) return err(fail + c.error());
  return {};
}

Result<void> copy_file_atomically(const fs::path& from, const fs::path& to) {
  const std::string fail = "failed to copy " + from.string() + " to " + to.string() + ": ";
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return err(fail + os_error_text(errno));
  struct stat st;
  // The open descriptor is examined, not the path, so type, identity and mode belong to the very
  // file read below.
  if (::fstat(in.get(), &st) != 0) return err(fail + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(fail + "the source is not a regular file");
  struct stat dst;
  if (::stat(to.c_str(), &dst) == 0) {
    // Device and inode together identify a file, so a hard or symbolic link to the source is
    // caught as well as an equal path.
    if (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) return err(fail + "source and destination are the same file");
    if (S_ISDIR(dst.st_mode)) return err(fail + os_error_text(EISDIR));
    auto writable = read_only::may_write(to, dst);
    if (!writable) return err(fail + destination_reason(writable.error()));
  }
  auto next = FileReplacement::begin(to, kFilesTag, kFilesSuffix, 0600);
  if (!next) return err(fail + next.error());
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fail + os_error_text(errno));
    }
    if (n == 0) break;
    if (auto w = next->write(buf.data(), static_cast<std::size_t>(n)); !w) return err(fail + w.error());
  }
  // The destination may have been locked while the copy was written.
  auto now = read_only::writable_target(to);
  if (!now) return err(fail + destination_reason(now.error()));
  // The check above serves only to refuse; the mode comes from the source, and replaces 0600 once
  // all the content is written.
  if (auto c = next->set_mode(st.st_mode & 07777); !c) return err(fail + c.error());
  if (auto c = next->commit(); !c) return err(fail + c.error());
  return {};
}

}  // namespace framework
