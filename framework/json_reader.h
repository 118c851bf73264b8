#pragma once
// The JSON reader's descriptions of a value it did not expect, shared by every strict reader of
// arguments ("invalid type: string \"true\", expected a boolean").

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace framework::json_reader {

/// How the reader names a value: null, boolean `true`, integer `2`, floating point `2.0`,
/// string "x", sequence, map.
std::string describe(const Json& value);
/// "invalid type: {value}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);
/// "invalid length {n}, expected {expected}".
std::string invalid_length(std::size_t n, std::string_view expected);

}  // namespace framework::json_reader
