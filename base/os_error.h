#pragma once
// The operating system's words for an error number, in the two forms the system reports.

#include <string>

namespace base {

/// The description alone ("No such file or directory").
std::string os_error_text(int code);
/// The description followed by the number: "No such file or directory (os error 2)".
std::string os_error_with_code(int code);

}  // namespace base
