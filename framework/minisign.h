#pragma once
// Verification of minisign signatures: Ed25519 over the BLAKE2b-512 hash of the message ("ED"
// signatures) or over the message itself (legacy "Ed" signatures), plus the signature of the
// trusted comment. Keys and signatures are read from the text of minisign's files.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framework::minisign {

/// A public key: its 8-byte id and the 32 bytes of the Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

/// A parsed signature file.
struct Signature {
  bool prehashed = true;  ///< "ED": the message's BLAKE2b-512 hash was signed; "Ed": the message
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  ///< the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  ///< over signature || trusted comment
};

/// Reads a public key from the text of a public-key file (comment line, key line) or a bare key line.
base::Result<PublicKey> parse_public_key(std::string_view text);

/// Reads a public key given as the base64 encoding of a whole public-key file (the configured form).
base::Result<PublicKey> parse_public_key_base64(std::string_view encoded);

/// Reads the text of a signature file (untrusted comment, signature, trusted comment, global signature).
base::Result<Signature> parse_signature(std::string_view text);

/// Checks that `signature` was made over `message` with `key`, trusted comment included.
base::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);

/// The key id as minisign prints it (upper-case hexadecimal digits, no leading zeros).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

/// Strict base64 (standard alphabet, padding optional, no whitespace inside); none on a bad character.
base::Result<std::string> base64_decode(std::string_view text);

}  // namespace framework::minisign
