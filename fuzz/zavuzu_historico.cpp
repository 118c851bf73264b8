// The act history grid and the drop-down lists of its pop-ups: references are digits, option
// values never empty, everything UTF-8.

#include "fuzz/fuzz_support.h"
#include "src/zavuzu/historico.h"

namespace h = zavuzu::historico;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto html = fuzz::text(data, size);
  const auto page = h::parse_historico_page(html);
  for (const auto& row : page.rows) {
    for (char c : row.reference) fuzz::check(c >= '0' && c <= '9', "a reference is digits");
    (void)row.to_json().dump();  // throws on text that is not UTF-8
  }
  for (const char* selector : {"select#lstAnexos option", "select option"}) {
    for (const auto& option : h::parse_select_options(html, selector)) {
      fuzz::check(!option.value.empty(), "an option has a value");
      fuzz::check(fuzz::utf8(option.value) && fuzz::utf8(option.text), "options are UTF-8");
    }
  }
  if (auto w = h::extract_acto_processual_w(html)) fuzz::check(!w->empty(), "a token is not empty");
  return 0;
}
