#pragma once
// The JSON type used across the bridge: member order is kept as written.

#include <nlohmann/json.hpp>

namespace framework {
using Json = nlohmann::ordered_json;
}  // namespace framework
