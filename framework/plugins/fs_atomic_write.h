#pragma once
// Whole-file writes that never leave a half-written file: the new content goes to a temporary
// file beside the target, which is renamed over it, so a failed write leaves the old content as
// it was.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace framework::plugins {

/// Writes all `size` bytes to `fd`, again after an interruption; false with errno set on failure.
bool write_all(int fd, const std::uint8_t* data, std::size_t size);

/// How write_file_atomically treats the file that is there.
struct WriteMode {
  bool append = false;
  bool create = true;
  bool create_new = false;
  std::optional<mode_t> mode;
};

/// Writes a whole file: appends in place, or writes a temporary file beside it and renames it over
/// the old one. A read-only target (or one that became read-only meanwhile) is refused.
base::Result<void> write_file_atomically(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size,
                                         const WriteMode& mode);

/// Copies a regular file over `to` the same way; the copy takes the source's mode.
base::Result<void> copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

/// Whether a file name is one of the temporaries these writes make (".{name}.part.{random}.tmp"),
/// which watches and scopes keep out of sight.
bool is_own_temporary(std::string_view name);

}  // namespace framework::plugins
