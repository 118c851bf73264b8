#pragma once
// Base64: strict decoding of values that must be base64, and the lenient decoding of mail
// transfer-encoded contents, whole or piece by piece.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

/// Decodes standard base64 (RFC 4648 alphabet, "=" padding optional). None when a byte lies
/// outside the alphabet or the text ends in a lone symbol.
std::optional<std::string> decode_base64(std::string_view text);


/// A base64 decoder that works as a MIME transfer decoder does: bytes outside the alphabet are
/// skipped, a "=" ends the contents (flushing a pending group of two or three symbols), and an
/// incomplete final group without "=" is dropped. Pieces may be cut anywhere.
class Base64TransferDecoder {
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

/// Decodes the whole of `encoded` as the transfer decoder does.
std::string decode_base64_transfer(std::string_view encoded);

}  // namespace base
