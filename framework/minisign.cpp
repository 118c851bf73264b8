/*
 * Turns minisign key and signature texts into fixed-size arrays and checks them with OpenSSL. The
 * parsers split the text into lines, decode the base64 ones and require exact lengths before
 * copying bytes out. verify then compares key ids, checks the signature of the message and finally
 * the one covering the trusted comment. parse_signature fills in the trusted comment without
 * checking it, so callers should rely on it only after verify has succeeded.
 */
#include "framework/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"

using base::Result;
using base::err;

namespace framework::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix: what follows it is signed text, and one byte more or
// less would make verify fail.
constexpr std::string_view kTrusted = "trusted comment: ";

/// The text split into lines, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. Empty lines at the end are dropped but
  // those in between count, so "a\r\n\r\n" gives the single line "a".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

/// The text without surrounding spaces and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// Frees an OpenSSL key.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
/// Frees an OpenSSL digest context.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

/// Whether `sig` is a valid Ed25519 signature of `msg` under the raw public key.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const std::uint8_t* msg,
                    std::size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Reads 64 bytes from `sig`. Only 1 means a valid signature; a mismatch or an internal error
  // gives another value, and both count as false.
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

/// BLAKE2b-512 of the message, as minisign's prehashed signatures sign it.
Result<std::array<std::uint8_t, 64>> blake2b512(std::string_view message) {
  std::array<std::uint8_t, 64> out{};
  unsigned int n = 0;
  if (EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
    return err("could not hash the message");
  return out;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  std::optional<std::string> bytes = base::decode_base64(text);
  if (!bytes) return err("invalid base64 text");
  return std::move(*bytes);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number, without leading zeros.
  char buf[17];
  // Starts from the last byte, as the id is little-endian. Each call writes two digits and a
  // terminator that the next call overwrites; the last terminator lands in buf[16].
  for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", id[7 - i]);
  std::string text(buf, 16);
  // Bytes 01 00 00 00 00 00 00 00 print as "1". For an id of zeros the search finds nothing, and
  // the minimum keeps one digit, "0".
  text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
  return text;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  // The comment line is optional, so a bare key line passes as well.
  if (!lines.empty() && lines.front().substr(0, kUntrusted.size()) == kUntrusted) lines.erase(lines.begin());
  if (lines.size() != 1) return err("invalid public key: expected one key line");
  auto raw = base64_decode(trim(lines.front()));
  // 2 algorithm letters + 8 id bytes + 32 key bytes = 42; this check keeps the copies below in
  // range.
  if (!raw || raw->size() != 42) return err("invalid public key: the key line is not a minisign key");
  // Keys carry "Ed" even when their signatures are of the prehashed "ED" kind.
  if (raw->compare(0, 2, "Ed") != 0) return err("invalid public key: unsupported key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view encoded) {
  auto text = base64_decode(trim(encoded));
  if (!text) return err("invalid public key: not base64 text");
  // The decoded text may go away afterwards, since PublicKey holds copies of its bytes.
  return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return err("invalid signature: not a minisign signature file");
  auto raw = base64_decode(trim(lines[1]));
  // 2 algorithm letters + 8 id bytes + 64 signature bytes = 74.
  if (!raw || raw->size() != 74) return err("invalid signature: malformed signature line");
  Signature sig;
  // The two tags differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return err("invalid signature: unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return err("invalid signature: missing trusted comment");
  // Left untrimmed, because the global signature covers these exact bytes, spaces at the end
  // included.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return err("invalid signature: malformed trusted comment signature");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  // The id is only a label and proves nothing; comparing it first lets a wrong key be reported as
  // such instead of as damaged data.
  if (sig.key_id != key.key_id)
    return err("the signature was made with another key (key id " + key_id_text(sig.key_id) + ", expected " +
               key_id_text(key.key_id) + ")");
  bool ok = false;
  if (sig.prehashed) {
    auto digest = blake2b512(message);
    if (!digest) return err(digest.error());
    // The 64-byte hash itself is the signed message here, not the original text.
    ok = ed25519_verify(key.key, sig.signature.data(), digest->data(), digest->size());
  } else {
    ok = ed25519_verify(key.key, sig.signature.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                        message.size());
  }
  if (!ok) return err("the signature does not match the data");
  // Rebuilds the signed bytes in their fixed order, signature then comment: a 10-byte comment
  // gives 74 bytes. Including the signature ties the comment to it, so a comment taken from
  // another signature file fails.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature.data(), global.data(), global.size()))
    return err("the signature's trusted comment does not match");
  return {};
}

}  // namespace framework::minisign
