// The MIME message parser: every text it gives is UTF-8 and every attachment's digest is the
// digest of its bytes.

#include "fuzz/fuzz_support.h"
#include "src/email/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = email::parse::parse_message(fuzz::text(data, size));
  if (!parsed) return 0;
  const auto& m = *parsed;
  for (const std::string* s : {&m.sender, &m.recipients, &m.subject, &m.body_text})
    fuzz::check(fuzz::utf8(*s), "message texts are UTF-8");
  for (const auto* o : {&m.body_html, &m.message_id, &m.sent_at, &m.in_reply_to, &m.references})
    fuzz::check(!*o || fuzz::utf8(**o), "message texts are UTF-8");
  for (const auto& a : m.attachments) {
    fuzz::check(!a.bytes.empty(), "attachments have contents");
    fuzz::check(a.sha256 == email::parse::sha256_hex(a.bytes), "an attachment's digest is that of its bytes");
    fuzz::check(fuzz::utf8(a.filename) && fuzz::utf8(a.mime_type), "attachment names are UTF-8");
  }
  return 0;
}
