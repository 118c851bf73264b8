#include "base/warning.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {

void warn(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line += "warning: ";
  line += text;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write it: a warning never fails its caller
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace base
