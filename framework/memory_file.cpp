/*
 * Fills an anonymous memory file and seals it, or copies a descriptor's content into a vector
 * under a size limit.
 */
#include "framework/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace framework::memory_file {

int create_sealed(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("quendra-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!base::write_all(fd, data, size)) {
    ::close(fd);
    return -1;
  }
  // Sealing has to follow the write, which F_SEAL_WRITE would refuse; F_SEAL_SEAL then rules out
  // any change to the set of seals.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::vector<std::uint8_t>> read_all(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  // Tested before the vector is allocated, so an oversized file costs no memory.
  if (size > limit) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  std::size_t done = 0;
  while (done < size) {
    // pread takes its own offset, so reading starts at byte 0 even if writing left the
    // descriptor's position at the end, and that position does not move.
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shortened meanwhile: what is there
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace framework::memory_file
