/*
 * Judges an existing target before a write: writable_target reads its status, lets a folder
 * through unjudged and leaves the rest to may_write.
 */
#include "framework/read_only.h"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

using base::Result;
using base::err;

namespace framework::read_only {

Result<void> may_write(const std::filesystem::path& path, const struct stat& st) {
  // Comes before access(), which would succeed for root even on mode 0444 (0444 & 0222 is 0).
  if (is_read_only(st.st_mode)) return err(kReason);
  if (::access(path.c_str(), W_OK) != 0) return err(base::os_error_text(errno));
  return {};
}

Result<std::optional<struct stat>> writable_target(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<struct stat>();
  if (S_ISDIR(st.st_mode)) return std::optional<struct stat>(st);
  auto ok = may_write(path, st);
  if (!ok) return err(ok.error());
  return std::optional<struct stat>(st);
}

}  // namespace framework::read_only
