// Minisign public keys and signatures. Input: a public-key file, a line "--", a signature file, a
// line "--", the message. Keys and signatures read without fault, a key id prints as minisign
// prints it, verification answers without fault, and strict base64 decodes to the size its text
// gives.

#include "framework/minisign.h"
#include "fuzz/fuzz_support.h"

namespace m = framework::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  std::size_t a = input.find("\n--\n");
  std::size_t b = a == std::string_view::npos ? a : input.find("\n--\n", a + 4);
  const auto key_text = input.substr(0, a);
  const auto sig_text = a == std::string_view::npos ? input : input.substr(a + 4, b == std::string_view::npos ? b : b - a - 4);
  const auto message = b == std::string_view::npos ? std::string_view{} : input.substr(b + 4);

  auto key = m::parse_public_key(key_text);
  (void)m::parse_public_key_base64(key_text);
  auto signature = m::parse_signature(sig_text);
  if (key) {
    const auto id = m::key_id_text(key->key_id);
    fuzz::check(!id.empty() && id.size() <= 16 && (id == "0" || id.front() != '0'), "a key id prints as minisign prints it");
  }
  if (key && signature) {
    auto verified = m::verify(*key, *signature, message);
    if (key->key_id != signature->key_id) fuzz::check(!verified, "a signature of another key does not verify");
  }
  if (auto decoded = m::base64_decode(key_text)) {
    std::size_t chars = key_text.size();
    while (chars > 0 && key_text[chars - 1] == '=') --chars;
    fuzz::check(decoded->size() == chars * 3 / 4, "base64 decodes to the size its text gives");
  }
  return 0;
}
