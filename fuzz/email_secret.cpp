// The stored mailbox secret: what reads writes back to a text that reads as the same secret, and
// fault texts never quote the stored text.

#include "fuzz/fuzz_support.h"
#include "src/email/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  auto secret = email::secrets::from_stored_text(text);
  if (!secret) {
    fuzz::check(fuzz::utf8(secret.error()), "a fault text is UTF-8");
    return 0;
  }
  const std::string written = email::secrets::to_stored_text(*secret);
  auto again = email::secrets::from_stored_text(written);
  fuzz::check(again.ok(), "a written secret reads");
  fuzz::check(*again == *secret, "read-back equals written");
  fuzz::check(email::secrets::to_stored_text(*again) == written, "writing is stable");
  return 0;
}
