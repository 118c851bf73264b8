#pragma once
// Ownership of a file descriptor: closed when the owner goes.

#include <unistd.h>

#include <cstddef>
#include <utility>

namespace base {

/// Owns one descriptor (or none, -1); moves, never copies.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

/// Writes all `size` bytes to `fd`, going on after interruptions and short writes. False on a
/// failure, with errno telling why (EIO when the descriptor takes no more bytes).
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace base
