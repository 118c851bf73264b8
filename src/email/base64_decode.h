#pragma once
// Decoding of base64 transfer-encoded contents held in memory, whole or piece by piece.

#include <cstdint>
#include <string>
#include <string_view>

namespace email::parse {

/// A base64 decoder that works as a MIME transfer decoder does: bytes outside the alphabet are
/// skipped, a "=" ends the contents (flushing a pending group of two or three symbols), and an
/// incomplete final group without "=" is dropped. Pieces may be cut anywhere.
class Base64Decoder {
 public:
  /// The most bytes that decoding `encoded_size` bytes can write.
  static std::size_t max_decoded(std::size_t encoded_size) { return encoded_size / 4 * 3 + 3; }
  /// Decodes one piece into `out` (room for max_decoded bytes); answers the bytes written.
  std::size_t decode(std::string_view piece, unsigned char* out);

 private:
  std::uint32_t acc_ = 0;
  int pending_ = 0;
  bool done_ = false;
};

/// Decodes the whole of `encoded`.
std::string decode_base64(std::string_view encoded);

}  // namespace email::parse
