// The portal's form helpers: the login form and hidden fields, the page recognisers, the error
// text, white space and dates.

#include "fuzz/fuzz_support.h"
#include "src/zavuzu/html.h"

namespace z = zavuzu::html;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::text(data, size);
  if (auto form = z::parse_login_form(body)) {
    fuzz::check(fuzz::utf8(form->viewstate) && fuzz::utf8(form->event_validation), "hidden fields are UTF-8");
  }
  const auto fields = z::parse_aspnet_fields(body);
  fuzz::check(fuzz::utf8(fields.viewstate) && fuzz::utf8(fields.viewstate_generator), "hidden fields are UTF-8");
  if (auto error = z::login_error_message(body)) fuzz::check(fuzz::utf8(*error), "the error text is UTF-8");
  (void)z::looks_like_login_page(body);
  (void)z::looks_like_entrada_page(body, "https://portal.invalid/Entrada.aspx");
  (void)z::looks_like_erro_page(body, "https://portal.invalid/Erro.aspx");

  // The text helpers on the first line of the input.
  const auto line = fuzz::head_and_rest(body).first;
  const std::string normal = z::normalize_whitespace(line);
  fuzz::check(z::normalize_whitespace(normal) == normal, "white space normalisation is idempotent");
  fuzz::check(z::trim(normal) == normal, "a normalised text has no white space at its ends");
  if (auto iso = z::pt_date_to_iso(line)) {
    fuzz::check(iso->size() == 24 && iso->substr(10) == "T00:00:00.000Z", "a date is an ISO timestamp");
  }
  return 0;
}
