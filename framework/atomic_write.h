#pragma once
// Whole-file writes that never leave a half-written file: the new content goes to a temporary
// file beside the target, which is renamed over it, so a failed write leaves the old content as
// it was and no temporary behind.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace framework {

/// New content for a file: a hidden temporary file beside it (".{name}{tag}{random}{suffix}") that
/// replaces the file in one rename on commit(), and is removed when the replacement is dropped
/// without one. Every error is the system's text for what failed.
class FileReplacement {
 public:
  /// Makes the temporary file beside `target`, with `mode` under the umask.
  static base::Result<FileReplacement> begin(const std::filesystem::path& target, std::string_view tag,
                                             std::string_view suffix, mode_t mode);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  int fd() const { return fd_.get(); }
  base::Result<void> write(const std::uint8_t* data, std::size_t size);
  base::Result<void> set_mode(mode_t mode);
  /// Flushes the content to the disk.
  base::Result<void> sync();
  /// Closes the file and renames it over the target; with `keep_existing`, only where there is none.
  base::Result<void> commit(bool keep_existing = false);
  /// Flushes the folder after commit(), so the renamed entry survives a crash too.
  void sync_folder() const;

 private:
  FileReplacement(base::Fd fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(std::move(fd)), temp_(std::move(temp)), target_(std::move(target)) {}

  base::Fd fd_;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool committed_ = false;
};

/// How write_file_atomically treats the file that is there.
struct WriteMode {
  bool append = false;
  bool create = true;
  bool create_new = false;
  std::optional<mode_t> mode;
};

/// Writes a whole file: appends in place, or replaces it through a FileReplacement. A read-only
/// target (or one that became read-only meanwhile) is refused.
base::Result<void> write_file_atomically(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size,
                                         const WriteMode& mode);

/// Copies a regular file over `to` the same way; the copy takes the source's mode.
base::Result<void> copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

/// Whether a file name is one of the temporaries of the file commands (".{name}.part.{random}.tmp"),
/// which watches keep out of sight.
bool is_own_temporary(std::string_view name);

}  // namespace framework
