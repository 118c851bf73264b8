/*
 * Checks image decoding and the image plug-in by encoding a tiny known picture with gdk-pixbuf and
 * comparing what comes back byte by byte. The first tests call decode_image and image_from_rgba
 * directly, with good, damaged and oversized input. The later ones go through the plug-in: a
 * command answers a resource id, and that id is then passed to "size" and "rgba" to read the
 * picture back. File reads go through the "fs" scope that CoreFixture opens for the cache folder,
 * so files inside and outside that folder show where the limit lies.
 */
#include "framework/core/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "tests/framework/core/core_fixture.h"

namespace {

using core_test::CoreFixture;
namespace fs = std::filesystem;
using framework::Json;
using framework::core::decode_image;
using framework::core::image_from_rgba;

/// A 3x2 image with distinct, partly transparent pixels.
std::vector<std::uint8_t> sample_rgba() {
  // Six pixels of four bytes make 24 bytes. The third pixel is blue with alpha 0, so a decoder
  // that multiplied colour by alpha would lose the blue and fail the comparison.
  return {255, 0,   0,   255, 0,   255, 0,   128, 0,  0,  255, 0,
          10,  20,  30,  40,  50,  60,  70,  80,  90, 100, 110, 255};
}

/// Encodes RGBA pixels with gdk-pixbuf ("png", "jpeg", "bmp").
std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& rgba, int w, int h, const char* type,
                                 bool alpha = true) {
  std::vector<std::uint8_t> pixels;
  if (alpha) {
    pixels = rgba;
  } else {
    // Copies three bytes and skips the fourth, so the 24 RGBA bytes become 18 RGB bytes.
    for (std::size_t i = 0; i < rgba.size(); i += 4) pixels.insert(pixels.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  }
  // The pixbuf uses the memory of pixels without copying it, and the null destroy function means
  // it does not free it, so pixels has to outlive pb. Rows are packed without padding: 12 bytes
  // for three RGBA pixels, 9 for RGB.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, alpha, 8, w, h, w * (alpha ? 4 : 3),
                                           nullptr, nullptr);
  gchar* buf = nullptr;
  gsize len = 0;
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, &error, nullptr)) << (error ? error->message : "");
  // buf belongs to GLib, so its bytes are copied out before g_free releases it.
  std::vector<std::uint8_t> out(buf, buf + len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

/// A BMP header announcing a 40000 x 40000 picture followed by a few bytes.
std::vector<std::uint8_t> oversized_bmp() {
  std::vector<std::uint8_t> b(64, 0);
  // Writes v with the lowest byte first, as BMP stores its numbers: 40000 is 0x9C40 and becomes 40
  // 9C 00 00.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, 64);
  // The pixel data starts at 54, which is the 14-byte file header plus the 40-byte info header
  // whose size is written at 14. Width and height follow at 18 and 22, one plane at 26 and 24 bits
  // per pixel at 28.
  put32(10, 54);
  put32(14, 40);
  put32(18, 40000);
  put32(22, 40000);
  b[26] = 1;
  b[28] = 24;
  return b;
}

TEST(ImageDecoding, KeepsPixelsAndAddsOpaqueAlpha) {
  auto png = decode_image(encode(sample_rgba(), 3, 2, "png").data(), encode(sample_rgba(), 3, 2, "png").size());
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ((*png)->width(), 3u);
  EXPECT_EQ((*png)->height(), 2u);
  EXPECT_EQ((*png)->rgba(), sample_rgba());

  // Formats without alpha come back with every pixel opaque; row padding is removed.
  auto bmp_bytes = encode(sample_rgba(), 3, 2, "bmp", false);
  auto bmp = decode_image(bmp_bytes.data(), bmp_bytes.size());
  ASSERT_TRUE(bmp.ok()) << bmp.error();
  // A row of three 24-bit pixels is 9 bytes and BMP pads it to 12. If the padding were taken for
  // pixels, the result would not be 24 bytes or the second row would be shifted.
  ASSERT_EQ((*bmp)->rgba().size(), 3u * 2 * 4);
  for (std::size_t i = 0; i < (*bmp)->rgba().size(); i += 4) {
    // BMP stores blue before red, so comparing the red byte also catches swapped channels: the
    // first pixel has red 255 and blue 0.
    EXPECT_EQ((*bmp)->rgba()[i], sample_rgba()[i]);
    EXPECT_EQ((*bmp)->rgba()[i + 3], 255);
  }
}

TEST(ImageDecoding, RefusesBadAndOversizedInput) {
  const std::string garbage = "this is not an image at all";
  auto png = encode(sample_rgba(), 3, 2, "png");
  // The first half still begins with the PNG signature, so the format is recognised and the
  // failure comes from the data ending early.
  std::vector<std::uint8_t> truncated(png.begin(), png.begin() + png.size() / 2);
  // The refusal has to name the size announced by the header, although the 64 bytes hold almost no
  // pixel data.
  auto huge = oversized_bmp();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* prefix;
  };
  const Case cases[] = {
      {"empty", {}, "failed to decode image: "},
      {"garbage", {garbage.begin(), garbage.end()}, "failed to decode image: "},
      {"truncated", truncated, "failed to decode image: "},
      {"oversized", huge, "image size 40000x40000 is out of range"},
  };
  for (const auto& c : cases) {
    auto r = decode_image(c.data.data(), c.data.size());
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test and the detail
    // after the prefix is left open.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error();
  }
}

TEST(ImageFromRgba, ChecksTheByteCountAndSize) {
  EXPECT_TRUE(image_from_rgba(sample_rgba(), 3, 2).ok());
  // One byte less than 3 * 2 * 4 = 24, the nearest count that has to be refused.
  auto short_by_one = image_from_rgba(std::vector<std::uint8_t>(23), 3, 2);
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error(), "expected 24 RGBA bytes for a 3x2 image, got 23");
  // Zero bytes is the right count for a 0x0 image, so this refusal can come only from the check of
  // the size.
  EXPECT_FALSE(image_from_rgba({}, 0, 0).ok());
  // 65536 * 65536 * 4 is 2^34, which wraps to 0 in 32 bits and would then match the empty vector.
  EXPECT_FALSE(image_from_rgba({}, 65536, 65536).ok());
}

class ImagePluginTest : public CoreFixture {
 protected:
  std::unique_ptr<framework::Plugin> plugin_ = framework::core::make_image_plugin();
};

TEST_F(ImagePluginTest, NewFromBytesAndFromPathAnswerSizeAndPixels) {
  Json rgba = Json::array();
  for (auto b : sample_rgba()) rgba.push_back(b);
  auto made = call(*plugin_, "new", {{"rgba", rgba}, {"width", 3}, {"height", 2}});
  ASSERT_TRUE(made.ok()) << made.error;

  auto png = encode(sample_rgba(), 3, 2, "png");
  // The picture travels as the raw request body here, with null arguments. The next call sends the
  // same bytes as a JSON array of numbers, and both forms have to work.
  auto from_body = call(*plugin_, "from_bytes", nullptr, png);
  ASSERT_TRUE(from_body.ok()) << from_body.error;
  Json arr = Json::array();
  for (auto b : png) arr.push_back(b);
  auto from_array = call(*plugin_, "from_bytes", {{"bytes", arr}});
  ASSERT_TRUE(from_array.ok()) << from_array.error;

  write(cache_ / "logo.png", std::string(png.begin(), png.end()));
  auto from_path = call(*plugin_, "from_path", {{"path", (cache_ / "logo.png").string()}});
  ASSERT_TRUE(from_path.ok()) << from_path.error;
  // A relative path is accepted here because baseDir says where it starts. Without that option a
  // relative path is refused, as the scope test shows.
  auto from_base = call(*plugin_, "from_path", {{"path", "logo.png"}, {"options", {{"baseDir", 16}}}});
  ASSERT_TRUE(from_base.ok()) << from_base.error;

  // The five answers hold separate resource ids, and each has to lead to the same 3x2 picture
  // whichever way it was made.
  for (const auto* a : {&made, &from_body, &from_array, &from_path, &from_base}) {
    Json rid = a->value;
    ASSERT_TRUE(rid.is_number_unsigned()) << rid.dump();
    auto size = call(*plugin_, "size", {{"rid", rid}});
    EXPECT_EQ(size.value, Json({{"width", 3}, {"height", 2}}));
    auto pixels = call(*plugin_, "rgba", {{"rid", rid}});
    // Pixels come back as raw bytes, not as a JSON array, so the kind is checked before the
    // content.
    EXPECT_EQ(pixels.kind, framework::Reply::Kind::Bytes);
    EXPECT_EQ(pixels.bytes, sample_rgba());
  }
}

TEST_F(ImagePluginTest, FromPathStaysInsideTheFileScope) {
  auto png = encode(sample_rgba(), 3, 2, "png");
  write(root_ / "outside.png", std::string(png.begin(), png.end()));
  std::error_code ec;
  // The link itself lies in the allowed folder while its target does not, so a check of the link's
  // own path would let it through.
  fs::create_symlink(root_ / "outside.png", cache_ / "link.png", ec);
  ASSERT_FALSE(ec);
  struct Case {
    std::string path;
    std::string error;
  };
  // The ".." case begins with the allowed folder as text, but its three steps up leave .cache and
  // then home_ behind. The messages repeat the path as it was asked for, not the resolved one.
  const Case cases[] = {
      {(root_ / "outside.png").string(), "forbidden path: " + (root_ / "outside.png").string()},
      {(cache_ / "link.png").string(), "forbidden path: " + (cache_ / "link.png").string()},
      {(cache_ / ".." / ".." / ".." / "outside.png").string(),
       "forbidden path: " + (cache_ / ".." / ".." / ".." / "outside.png").string()},
      {"relative.png", "forbidden path: relative.png"},
  };
  for (const auto& c : cases) {
    auto r = call(*plugin_, "from_path", {{"path", c.path}});
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error, c.error);
  }
  auto missing = call(*plugin_, "from_path", {{"path", (cache_ / "missing.png").string()}});
  // This path is inside the scope, so the answer is the read error and not "forbidden path".
  EXPECT_EQ(missing.error, "failed to read image: No such file or directory");
}

TEST_F(ImagePluginTest, BadArgumentsAndUnknownIdsAnswerErrors) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Width -1 fails as a u32, while 0 and 32769 are valid u32 values that fail the range from 1 to
  // 32768. Those rows pass an empty pixel array, so the dimensions have to be judged before the
  // byte count.
  const Case cases[] = {
      {"new", {{"rgba", {1, 2, 3, 4}}, {"width", 2}, {"height", 1}}, "expected 8 RGBA bytes for a 2x1 image, got 4"},
      {"new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: invalid value: integer `256`, expected u8"},
      {"new", {{"rgba", Json::array()}, {"width", -1}, {"height", 1}},
       "invalid args `width` for command `new`: invalid value: integer `-1`, expected u32"},
      {"new", {{"rgba", Json::array()}, {"width", 1}, {"height", 0}},
       "invalid args `height` for command `new`: expected a whole number from 1 to 32768"},
      {"new", {{"rgba", Json::array()}, {"width", 32769}, {"height", 1}},
       "invalid args `width` for command `new`: expected a whole number from 1 to 32768"},
      {"new", {{"width", 1}, {"height", 1}}, "invalid args `rgba` for command `new`: command new missing required key rgba"},
      {"from_bytes", {{"bytes", "abc"}}, "invalid args `bytes` for command `from_bytes`: invalid type: string \"abc\", expected a sequence"},
      {"from_path", {{"path", 5}}, "invalid args `path` for command `from_path`: invalid type: integer `5`, expected a string"},
      {"from_path", {{"path", "a.png"}, {"options", {{"baseDir", 99}}}},
       "invalid args `options` for command `from_path`: unknown baseDir 99"},
      {"size", {{"rid", 4000000000u}}, "resource id 4000000000 is invalid"},
      {"rgba", {{"rid", "1"}}, "invalid args `rid` for command `rgba`: expected a resource id"},
  };
  for (const auto& c : cases) {
    auto r = call(*plugin_, c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(call(*plugin_, "to_png").error, "Command to_png not found");
}

}  // namespace
