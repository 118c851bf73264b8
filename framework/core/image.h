#pragma once
// The core "image" plug-in: images decoded once into RGBA pixels and held in the resource table, so
// the page can hand them to other commands (menu icons) by resource id.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/plugin.h"
#include "framework/resource_table.h"
#include "base/result.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace framework::core {

/// The largest side, and the largest pixel count, of an image we hold (a 256 MiB RGBA buffer).
constexpr std::uint32_t kMaxImageSide = 32768;
constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

/// A decoded image: 8-bit RGBA pixels, row after row without padding. Immutable once made.
class Image final : public Resource {
 public:
  Image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}

  /// Width in pixels.
  std::uint32_t width() const { return width_; }
  /// Height in pixels.
  std::uint32_t height() const { return height_; }
  /// The pixels, width * height * 4 bytes.
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }
  /// A new pixbuf holding a copy of the pixels (the caller owns the reference; main thread or not).
  GdkPixbuf* to_pixbuf() const;

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> rgba_;
};

/// An image from raw RGBA pixels; the byte count must be width * height * 4.
base::Result<std::shared_ptr<Image>> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height);
/// Decodes an encoded image (PNG, JPEG, GIF, BMP, ICO, ... as gdk-pixbuf reads them), applying its
/// embedded orientation. Safe on any thread.
base::Result<std::shared_ptr<Image>> decode_image(const std::uint8_t* data, std::size_t size);

/// Creates the core "image" plug-in.
std::unique_ptr<Plugin> make_image_plugin();

}  // namespace framework::core
