#pragma once
// The default window icon: 32 x 32 RGBA pixels, rows top to bottom, every pixel opaque.

#include <cstdint>

namespace config {

inline constexpr int kWindowIconSize = 32;
extern const std::uint8_t kWindowIconRgba[32 * 32 * 4];

}  // namespace config
