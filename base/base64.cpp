/*
 * Turns base64 text into bytes in two ways that share one symbol table. The strict decoder gives
 * up at the first byte outside the alphabet, while the transfer decoder skips such bytes and
 * carries an unfinished group from one call to the next, so the pieces of one body must go to the
 * same object in order. Four more tables, built at compile time, let it turn a whole group of four
 * symbols into three bytes with a single test. Whatever breaks that pattern goes through a path
 * that takes one byte at a time.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr std::array<std::int8_t, 256> kTable = make_table();

// The symbol values shifted into place for each of the four positions of a group; a byte outside
// the alphabet sets kInvalid, which no valid group has.
constexpr std::uint32_t kInvalid = 0x01000000;

// The largest symbol value, 63, shifted by 18 ends at bit 23. Bit 24 therefore stays free for
// kInvalid, and four lookups can be joined with OR and tested once.
constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = kTable[c] < 0 ? kInvalid : static_cast<std::uint32_t>(kTable[c]) << shift;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> kShift18 = make_shifted(18);
constexpr std::array<std::uint32_t, 256> kShift12 = make_shifted(12);
constexpr std::array<std::uint32_t, 256> kShift6 = make_shifted(6);
constexpr std::array<std::uint32_t, 256> kShift0 = make_shifted(0);

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  // Three bytes for each four symbols and at most two for the tail: 7 symbols reserve 7 / 4 * 3 +
  // 2 = 5 bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing symbol
  return out;
}

std::size_t Base64TransferDecoder::decode(std::string_view piece, unsigned char* out) {
  unsigned char* dst = out;
  if (done_) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* end = p + piece.size();
  std::uint32_t acc = acc_;
  int pending = pending_;
  while (p < end) {
    // Fast path: four symbols in a row, the common case inside a line.
    if (pending == 0) {
      bool progressed = false;
      while (end - p >= 4) {
        const std::uint32_t v = kShift18[p[0]] | kShift12[p[1]] | kShift6[p[2]] | kShift0[p[3]];
        if (v & kInvalid) break;
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
        dst += 3;
        p += 4;
        progressed = true;
      }
      // The next round finds p at a group that fails the test, or with fewer than four bytes left.
      // Then progressed stays false and one byte takes the slow path, so the loop cannot stall.
      if (progressed) continue;
      if (p >= end) break;
    }
    const unsigned char ch = *p++;
    if (ch == '=') {
      // Two pending symbols hold 12 bits, whose top 8 make one byte; three hold 18 bits and make
      // two. A single symbol has 6 bits and writes nothing.
      if (pending == 2) {
        *dst++ = static_cast<unsigned char>(acc >> 4);
      } else if (pending == 3) {
        *dst++ = static_cast<unsigned char>(acc >> 10);
        *dst++ = static_cast<unsigned char>(acc >> 2);
      }
      done_ = true;
      break;
    }
    const int v = kTable[ch];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++pending == 4) {
      dst[0] = static_cast<unsigned char>(acc >> 16);
      dst[1] = static_cast<unsigned char>(acc >> 8);
      dst[2] = static_cast<unsigned char>(acc);
      dst += 3;
      pending = 0;
      acc = 0;
    }
  }
  acc_ = acc;
  pending_ = pending;
  return static_cast<std::size_t>(dst - out);
}

std::string decode_base64_transfer(std::string_view encoded) {
  // Sized for the worst case first, because decode checks no bounds; the resize then cuts the text
  // to the bytes written.
  std::string out(Base64TransferDecoder::max_decoded(encoded.size()), '\0');
  Base64TransferDecoder decoder;
  out.resize(decoder.decode(encoded, reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

}  // namespace base
