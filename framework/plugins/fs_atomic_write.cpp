/*
 * Replaces, creates, appends to and copies files, refusing read-only targets. Except when
 * appending, the new bytes go to a uniquely named temporary in the target's own folder, so the
 * final rename stays within one file system. An existing target is checked before the temporary is
 * made and again just before the rename, since writing can take long. The name test matches the
 * pattern the name maker builds, so the two must change together.
 */
#include "framework/plugins/fs_atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/os_error.h"
#include "framework/read_only.h"

namespace framework::plugins {

using base::Result;
using base::err;
using base::os_error_text;
namespace fs = std::filesystem;

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked: with 10 to go and 4 taken, data moves on by 4 and 6
    // remain. A size of 0 succeeds without a call.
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

bool is_own_temporary(std::string_view name) {
  constexpr std::string_view tail = ".tmp";
  if (name.size() < 20 || name[0] != '.' || name.substr(name.size() - tail.size()) != tail) return false;
  // The last ".part." counts, since the target's own name may contain one. From there 22
  // characters must follow to the end: 6 for ".part.", 12 for the digits and 4 for ".tmp". A part
  // above 1 leaves at least one character of the target's name after the leading dot.
  const std::size_t part = name.rfind(".part.");
  return part != std::string_view::npos && part > 1 && name.size() - part == 22;
}

namespace {

/// A name for a temporary file beside `path`: ".{name}.part.{random}.tmp", hidden from the scopes.
fs::path temp_beside(const fs::path& path) {
  // Shared by all threads, so names made in one process differ even if the random part repeats,
  // until the low 16 bits wrap after 65536 names.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".part.%08x%04x.tmp", rd(), counter++ & 0xffff);
  return path.parent_path() / ("." + path.filename().string() + suffix);
}

/// The mode the new content of `path` takes just before it replaces the old file (`before` as it
/// was when the write began); refused when the file became read-only meanwhile.
Result<mode_t> replaceable(const fs::path& path, const struct stat& before) {
  auto now = read_only::writable_target(path);
  if (!now) return err(now.error());
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
  // 0100640 becomes 0640. Without a fresh stat, the mode from the start of the write is used.
  return (now->has_value() ? (*now)->st_mode : before.st_mode) & 07777;
}

/// A refusal of the copy's destination as the copy's error names it.
std::string destination_reason(const std::string& reason) {
  return reason == read_only::kReason ? "the destination is read-only" : reason;
}

}  // namespace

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

  // Appending goes straight into the target, without a temporary or a rename. With create_new,
  // O_EXCL refuses a file that appeared after the stat above.
  if (m.append) {
    base::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (m.create_new ? O_EXCL : 0),
                      m.mode.value_or(0644)));
    if (f.get() < 0) return err(fail + os_error_text(errno));
    if (!write_all(f.get(), data, size)) return err(fail + os_error_text(errno));
    if (::close(f.release()) != 0) return err(fail + os_error_text(errno));
    return {};
  }

  const fs::path tmp = temp_beside(path);
  // A new file gets the requested mode under the umask; a replaced file keeps its mode.
  base::Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : m.mode.value_or(0666)));
  if (f.get() < 0) return err(fail + os_error_text(errno));
  // Callers build the reason from errno before this runs, so unlink cannot overwrite the error
  // being reported.
  auto discard = [&](const std::string& reason) {
    ::unlink(tmp.c_str());
    return err(fail + reason);
  };
  if (!write_all(f.get(), data, size)) return discard(os_error_text(errno));
  if (exists) {
    // The file may have been locked while the new content was written.
    auto now = replaceable(path, st);
    if (!now) return discard(now.error());
    // Until now the temporary had at most mode 0600, which kept other users from reading the
    // replacement early. Unlike the mode given to open, this one is not reduced by the umask.
    if (::fchmod(f.get(), *now) != 0) return discard(os_error_text(errno));
  }
  if (::close(f.release()) != 0) return discard(os_error_text(errno));
  if (m.create_new) {
    // RENAME_NOREPLACE joins the check and the rename in one step: a target that appeared since
    // the first stat gives EEXIST instead of being overwritten.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) return discard(os_error_text(errno));
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return discard(os_error_text(errno));
  }
  return {};
}

Result<void> copy_file_atomically(const fs::path& from, const fs::path& to) {
  const std::string fail = "failed to copy " + from.string() + " to " + to.string() + ": ";
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return err(fail + os_error_text(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return err(fail + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(fail + "the source is not a regular file");
  struct stat dst;
  if (::stat(to.c_str(), &dst) == 0) {
    // Device and inode together identify a file, so this also catches a hard or symbolic link to
    // the source.
    if (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) return err(fail + "source and destination are the same file");
    if (S_ISDIR(dst.st_mode)) return err(fail + os_error_text(EISDIR));
    auto writable = read_only::may_write(to, dst);
    if (!writable) return err(fail + destination_reason(writable.error()));
  }
  const fs::path tmp = temp_beside(to);
  base::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return err(fail + os_error_text(errno));
  auto discard = [&](const std::string& reason) {
    ::unlink(tmp.c_str());
    return err(fail + reason);
  };
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(os_error_text(errno));
    }
    if (n == 0) break;
    if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) return discard(os_error_text(errno));
  }
  // The destination may have been locked while the copy was written.
  auto now = read_only::writable_target(to);
  // Only a refusal matters here, because the copy takes the source's mode and not that of the file
  // it replaces.
  if (!now) return discard(destination_reason(now.error()));
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return discard(os_error_text(errno));
  if (::close(out.release()) != 0) return discard(os_error_text(errno));
  if (::rename(tmp.c_str(), to.c_str()) != 0) return discard(os_error_text(errno));
  return {};
}

}  // namespace framework::plugins
