#include "base/warning.h"

#include <unistd.h>

#include <string>

#include "base/fd.h"

namespace base {

void warn(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line += "warning: ";
  line += text;
  line += '\n';
  // Nowhere to write it is no failure: a warning never fails its caller.
  (void)write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace base
