// The case header page: its reading is UTF-8 (it goes to the page as JSON) and an amount is a
// number literal.

#include <variant>

#include "fuzz/fuzz_support.h"
#include "src/zavuzu/detail.h"

namespace {

bool number_literal(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reading = zavuzu::detail::parse_case_header(fuzz::text(data, size));
  if (const auto* header = std::get_if<zavuzu::detail::CaseHeader>(&reading)) {
    (void)header->to_json().dump();  // throws on text that is not UTF-8
    if (header->action_value) fuzz::check(number_literal(*header->action_value), "an amount is a number");
  } else {
    fuzz::check(fuzz::utf8(std::get<zavuzu::detail::HeaderRefusal>(reading).reason), "a refusal is UTF-8");
  }
  if (auto amount = zavuzu::detail::normalize_amount(fuzz::text(data, size)))
    fuzz::check(number_literal(*amount), "an amount is a number");
  return 0;
}
