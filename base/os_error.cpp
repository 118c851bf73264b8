#include "base/os_error.h"

#include <string.h>

namespace base {

std::string os_error_text(int code) {
  // The GNU strerror_r gives a pointer to the text (a static one, or the buffer for an unknown
  // number), and unlike strerror it is safe to call from any thread.
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof buffer);
}

std::string os_error_with_code(int code) { return os_error_text(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace base
