#pragma once
// Files without write bits stay as they are. Our writes go through a temporary file renamed over
// the old one, which the folder's permissions allow, and a process running as root passes every
// permission check; so before a file is written, emptied or replaced its mode itself is judged,
// as a direct write by its owner would be.

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace framework::read_only {

/// The reason a write onto a read-only file is refused.
inline constexpr const char* kReason = "the file is read-only";

/// Whether a mode carries no write bit: a document locked by set_file_readonly, or any file that
/// nobody may write.
inline bool is_read_only(mode_t mode) { return (mode & 0222) == 0; }

/// Whether this process may write over the existing file `path` whose status is `st`: kReason for a
/// read-only file, the system's reason when the kernel refuses this process.
base::Result<void> may_write(const std::filesystem::path& path, const struct stat& st);

/// Checks the place a write is about to go: none when nothing is there, its status when it may be
/// written (a folder is not judged here). Fails with kReason for a read-only file, or the system's
/// reason when this process may not write it.
base::Result<std::optional<struct stat>> writable_target(const std::filesystem::path& path);

}  // namespace framework::read_only
