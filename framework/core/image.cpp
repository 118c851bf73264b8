/*
 * Turns raw pixels, encoded bytes or image files into Image resources and answers the page with
 * their ids. Raw pixels are checked at once, while encoded data is decoded on a worker that
 * answers the call later through its own copy of it. All decoding goes through decode_image, which
 * feeds a gdk-pixbuf loader piece by piece and gives up as soon as the announced size is too
 * large. The side and pixel limits apply to both ways in.
 */
#include "framework/core/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/os_error.h"
#include "framework/arguments.h"
#include "framework/scope.h"

using base::Result;
using base::err;

namespace framework::core {
namespace fs = std::filesystem;
namespace {

/// The largest encoded file that from_path reads.
constexpr std::uintmax_t kMaxEncodedBytes = 256ull * 1024 * 1024;

/// Reads a positive pixel count from the member `key`.
Result<std::uint32_t> dimension(const Arguments& args, const char* key) {
  auto n = args.integer<std::uint32_t>(key);
  if (!n) return err(n.error());
  // Zero is refused here, so the error names the argument instead of the whole image size.
  if (*n < 1 || *n > kMaxImageSide) {
    return args.fail(key, "expected a whole number from 1 to " + std::to_string(kMaxImageSide));
  }
  return *n;
}

/// Marks a decode whose announced size is beyond what we hold.
struct SizeGuard {
  // Set from the size-prepared signal and read by decode_image, which quotes the announced size in
  // its error.
  bool too_large = false;
  int width = 0, height = 0;
};

/// Stops a decode whose announced size is beyond what we hold, before the buffer is allocated.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* guard = static_cast<SizeGuard*>(data);
  // The sign test comes first because a negative int cast to unsigned would turn into a huge
  // value. The product is taken in 64 bits: 32768 x 2048 is exactly the pixel limit and passes,
  // 32768 x 2049 is refused.
  if (width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) > kMaxImageSide ||
      static_cast<std::uint32_t>(height) > kMaxImageSide ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels) {
    guard->too_large = true;
    guard->width = width;
    guard->height = height;
    gdk_pixbuf_loader_set_size(loader, 1, 1);  // keep the loader from allocating the full buffer
  }
}

/// Copies a pixbuf's pixels into tight RGBA rows.
std::shared_ptr<Image> image_from_pixbuf(GdkPixbuf* pixbuf) {
  // Both branches give a reference we own, so the single unref below fits either case. With FALSE
  // no colour is turned transparent; the added alpha is opaque throughout.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                      : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* src = gdk_pixbuf_read_pixels(rgba);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    // Rows are copied one at a time because the row stride may exceed width * 4. Taking only width
    // * 4 bytes also keeps the last row in bounds, since it need not have padding behind it.
    std::memcpy(out.data() + static_cast<std::size_t>(y) * w * 4, src + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(w) * 4);
  }
  g_object_unref(rgba);
  return std::make_shared<Image>(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::move(out));
}

/// Reads a whole file of at most kMaxEncodedBytes.
Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return err("failed to read image: " + base::os_error_text(errno));
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) {
      // Checked before the bytes are added, so the buffer never grows past the limit; a file of
      // exactly 256 MiB still passes.
      if (data.size() + n > kMaxEncodedBytes) {
        std::fclose(f);
        return err("failed to read image: the file is larger than 256 MiB");
      }
      data.insert(data.end(), buf, buf + n);
    }
    // A short read means end of file or an error; ferror below tells them apart.
    if (n < sizeof buf) break;
  }
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int code = errno;
  std::fclose(f);
  if (failed) return err("failed to read image: " + base::os_error_text(code));
  return data;
}

class ImagePlugin final : public Plugin {
 public:
  std::string name() const override { return "image"; }

  bool handle(InvokeCall& call) override {
    const std::string& c = call.command;
    if (c == "new") return make_new(call), true;
    if (c == "from_bytes") return from_bytes(call), true;
    if (c == "from_path") return from_path(call), true;
    if (c == "rgba" || c == "size") {
      auto rid = Arguments(call).resource_id("rid");
      if (!rid) return call.responder.reject(rid.error()), true;
      auto image = resources(call.app).get_as<Image>(*rid);
      if (!image) return call.responder.reject(image.error()), true;
      if (c == "rgba") {
        call.responder.resolve_bytes((*image)->rgba());
      } else {
        call.responder.resolve(Json{{"width", (*image)->width()}, {"height", (*image)->height()}});
      }
      return true;
    }
    return false;
  }

 private:
  /// Stores the image and answers its id, or answers the error.
  static void answer(const InvokeCall& call, Result<std::shared_ptr<Image>> image) {
    if (!image) return call.responder.reject(image.error());
    // The table gets the shared image and the page gets only the id, which it passes back for
    // rgba, size or a menu icon.
    call.responder.resolve(resources(call.app).add(std::move(*image)));
  }

  /// `new`: an image from raw RGBA pixels.
  static void make_new(InvokeCall& call) {
    const Arguments args(call);
    auto width = dimension(args, "width");
    if (!width) return call.responder.reject(width.error());
    auto height = dimension(args, "height");
    if (!height) return call.responder.reject(height.error());
    auto rgba = args.byte_list("rgba");
    if (!rgba) return call.responder.reject(rgba.error());
    // The byte count is compared with the two sides in image_from_rgba, not here.
    answer(call, image_from_rgba(std::move(*rgba), *width, *height));
  }

  /// `from_bytes`: decodes a byte body or byte array on a worker.
  static void from_bytes(InvokeCall& call) {
    std::vector<std::uint8_t> bytes;
    if (call.body) {
      bytes = std::move(*call.body);
    } else {
      auto read = Arguments(call).byte_list("bytes");
      if (!read) return call.responder.reject(read.error());
      bytes = std::move(*read);
    }
    // The worker may run after this function has returned, so it owns a copy of the call. Copying
    // after the bytes were moved out avoids duplicating a large body.
    InvokeCall copy = call;
    call.app.spawn([copy, bytes = std::move(bytes)] { answer(copy, decode_image(bytes.data(), bytes.size())); });
  }

  /// `from_path`: checks the path against the file scope, then reads and decodes it on a worker.
  static void from_path(InvokeCall& call) {
    const Arguments args(call);
    auto text = args.text("path");
    if (!text) return call.responder.reject(text.error());
    fs::path path(*text);
    auto options = args.options();
    if (!options) return call.responder.reject(options.error());
    auto base = options->optional_base_directory(
        "baseDir", [](std::uint16_t n) { return "unknown baseDir " + std::to_string(n); });
    if (!base) return call.responder.reject(base.error());
    // An absolute path ignores baseDir, though an unknown baseDir has already been refused. A
    // relative path without one goes to the scope check as given.
    if (*base && path.is_relative()) {
      auto folder = call.app.resolve(**base);
      if (!folder) return call.responder.reject(folder.error());
      path = *folder / path;
    }
    InvokeCall copy = call;
    call.app.spawn([copy, path] {
      auto admitted = scope::resolve_fs_path(copy.app, copy.grants, path);
      if (!admitted) return copy.responder.reject(admitted.error());
      // Reads the path the scope check returned, not the one the page sent.
      auto data = read_file(*admitted);
      if (!data) return copy.responder.reject(data.error());
      answer(copy, decode_image(data->data(), data->size()));
    });
  }
};

}  // namespace

GdkPixbuf* Image::to_pixbuf() const {
  // g_bytes_new copies the pixels and the pixbuf holds its own reference to that copy, so it stays
  // valid after this Image is gone.
  GBytes* bytes = g_bytes_new(rgba_.data(), rgba_.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width_),
                                                static_cast<int>(height_), static_cast<int>(width_) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<std::shared_ptr<Image>> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
      static_cast<std::uint64_t>(width) * height > kMaxImagePixels) {
    return err("image size " + std::to_string(width) + "x" + std::to_string(height) + " is out of range");
  }
  // For example, a 2x3 image needs 2 * 3 * 4 = 24 bytes; one more or less is refused.
  const std::uint64_t expected = static_cast<std::uint64_t>(width) * height * 4;
  if (rgba.size() != expected) {
    return err("expected " + std::to_string(expected) + " RGBA bytes for a " + std::to_string(width) + "x" +
               std::to_string(height) + " image, got " + std::to_string(rgba.size()));
  }
  return std::make_shared<Image>(width, height, std::move(rgba));
}

Result<std::shared_ptr<Image>> decode_image(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return err("failed to decode image: no data");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeGuard guard;
  // The handler points at a local variable, so it is disconnected before this function returns.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &guard);
  GError* error = nullptr;
  bool ok = true;
  constexpr std::size_t kChunk = 1 << 16;
  // 150000 bytes go in as 65536, 65536 and 18928. The guard is tested between pieces, so an
  // oversized image stops the feeding early.
  for (std::size_t off = 0; off < size && ok && !guard.too_large; off += kChunk) {
    ok = gdk_pixbuf_loader_write(loader, data + off, std::min(kChunk, size - off), &error);
  }
  // Closing is needed even after a failure; its error only counts when writing went well.
  GError* close_error = nullptr;
  // After a failed write no error slot is passed, so the first error is the one reported.
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr);
  Result<std::shared_ptr<Image>> result = err("failed to decode image: unknown image format");
  // Tested first, because a loader cut down to 1x1 may end with a tiny pixbuf or an error of its
  // own, and neither is the right answer.
  if (guard.too_large) {
    result = err("image size " + std::to_string(guard.width) + "x" + std::to_string(guard.height) +
                 " is out of range");
  } else if (!ok || !closed) {
    GError* e = error ? error : close_error;
    result = err(std::string("failed to decode image: ") + (e ? e->message : "unknown image format"));
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    // The loader owns `pixbuf`, while the oriented one is a new reference that must be released.
    // The pixels are copied out before the loader is unreferenced below.
    GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(pixbuf);
    result = image_from_pixbuf(oriented ? oriented : pixbuf);
    if (oriented) g_object_unref(oriented);
  }
  if (error) g_error_free(error);
  if (close_error) g_error_free(close_error);
  g_signal_handlers_disconnect_by_data(loader, &guard);
  g_object_unref(loader);
  return result;
}

std::unique_ptr<Plugin> make_image_plugin() { return std::make_unique<ImagePlugin>(); }

}  // namespace framework::core
