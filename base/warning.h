#pragma once
// Warnings: things that went wrong without failing what the user asked for.

#include <string_view>

namespace base {

/// Writes "warning: {text}" as one line to standard error, in a single write so that lines from
/// several threads never interleave.
void warn(std::string_view text);

}  // namespace base
