// The IMAP response reader: the same responses whether the bytes arrive at once or in pieces, and
// each response's status, code, text and LIST entry read apart without fault.

#include "fuzz/fuzz_support.h"
#include "src/email/imap_wire.h"

namespace imap = email::imap;

namespace {

/// The responses (and the final error, if any) of the input fed in pieces of `step` bytes.
std::vector<std::string> responses(std::string_view input, std::size_t step, bool pass_over = false) {
  imap::ResponseAssembler assembler(4096, pass_over);
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < input.size(); pos += step) {
    assembler.feed(input.substr(pos, step));
    for (;;) {
      auto next = assembler.next();
      if (!next) {
        out.push_back("error: " + next.error());
        return out;
      }
      if (!*next) break;
      out.push_back((*next)->bytes);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  const auto whole = responses(input, input.size() + 1);
  fuzz::check(whole == responses(input, 1), "responses do not depend on how the bytes arrive");
  fuzz::check(whole == responses(input, 7), "responses do not depend on how the bytes arrive");
  // Passing over literals above the bound: still independent of the pieces.
  fuzz::check(responses(input, input.size() + 1, true) == responses(input, 3, true),
              "responses do not depend on how the bytes arrive");
  for (const auto& bytes : whole) {
    if (bytes.rfind("error: ", 0) == 0) break;
    const auto response = imap::classify(bytes);
    fuzz::check(response.bytes == bytes, "classifying keeps the bytes");
    const auto completion = imap::completion_of(response);
    (void)imap::failure_text(completion);
    if (auto entry = imap::parse_list(response)) {
      if (auto name = imap::decode_modified_utf7(entry->name)) fuzz::check(fuzz::utf8(*name), "a mailbox name is UTF-8");
    }
  }
  if (auto name = imap::decode_modified_utf7(input)) fuzz::check(fuzz::utf8(*name), "a mailbox name is UTF-8");
  if (auto arg = imap::string_argument(input); arg && !arg->literal) {
    fuzz::check(arg->text.size() >= 2 && arg->text.front() == '"' && arg->text.back() == '"', "a quoted string is quoted");
  }
  return 0;
}
