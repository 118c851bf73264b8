/*
 * Fetches a case's page from the portal and reads its header from elements with fixed ids.
 * `fetch_case_header` turns transport failures, the portal's error page and unsuccessful statuses
 * into errors, then `parse_case_header` yields either a `CaseHeader` or a `HeaderRefusal`.
 * Elements that are missing or blank, and amounts that are not numbers, leave their field empty,
 * and `to_json` omits it.
 */
#include "src/zavuzu/detail.h"

#include "base/compiler_bugs.h"
#include "platform/http/status.h"
#include "src/zavuzu/html.h"

namespace zavuzu::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// A whole decimal floating-point literal: sign, digits with at most one full stop (digits on at
/// least one side), optional exponent with its own sign and digits.
bool is_float_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Accepts "5." and ".5" but refuses a lone "." or "+".
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Anything left over refuses the text: "12abc" stops at index 2 of 5.
  return i == s.size();
}

/// Removes every occurrence of the piece, in one pass.
void remove_all(std::string& s, std::string_view piece) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  // The piece must not be empty, or `from` would stop advancing. Removing "." from "1.234.567"
  // appends "1" and "234" here and "567" after the loop.
  for (std::size_t at; (at = s.find(piece, from)) != std::string::npos; from = at + piece.size())
    out.append(s, from, at - from);
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

}  // namespace

framework::Json CaseHeader::to_json() const {
  framework::Json j = framework::Json::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    // An absent value leaves its key out instead of writing null.
    if (v) j[key] = *v;
  };
  put("court", court);
  put("courtSection", court_section);
  put("species", species);
  put("actionValue", action_value);
  put("filedAt", filed_at);
  return j;
}

std::optional<std::string> text_by_id(const platform::html::Document& doc, std::string_view id) {
  // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  platform::html::Node el = doc.select_first("#" + std::string(id));
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  if (!el) return std::nullopt;
  std::string text = html::normalize_whitespace(html::element_text(el));
  // An element holding nothing but white space counts as absent, so an empty "lblError" does not
  // make `parse_case_header` refuse the page.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> normalize_amount(std::string_view text) {
  // Collapsing leaves single blanks where white space was; dropping those removes it all.
  std::string s = html::normalize_whitespace(text);
  remove_all(s, " ");
  remove_all(s, "\xE2\x82\xAC");  // the euro sign
  if (s.empty()) return std::nullopt;
  // A comma marks the decimals and makes the full stops thousands separators: "1.234,56 €" becomes
  // "1234,56" and then "1234.56". Without a comma the full stops stay, so "1234.56" passes
  // unchanged.
  if (s.find(',') != std::string::npos) {
    remove_all(s, ".");
    for (char& c : s)
      if (c == ',') c = '.';
  }
  // Also catches a second comma: "1,2,3" has become "1.2.3", which is no number.
  if (!is_float_literal(s)) return std::nullopt;
  return s;
}

HeaderReading parse_case_header(std::string_view body) {
  const auto doc = platform::html::Document::parse(body);
  if (auto error = text_by_id(doc, "lblError")) return HeaderRefusal{std::move(*error)};
  auto court = text_by_id(doc, "lblTribunal");
  // Either label is enough to accept the page, so an accepted header can still lack its court.
  if (!court && !text_by_id(doc, "lblNProcesso")) return HeaderRefusal{"case header missing tribunal and process number"};
  CaseHeader header;
  header.court = std::move(court);
  header.court_section = text_by_id(doc, "lblUnOrganica");
  header.species = text_by_id(doc, "lblEsp");
  if (auto value = text_by_id(doc, "lblVal")) header.action_value = normalize_amount(*value);
  if (auto filed = text_by_id(doc, "lblDA")) header.filed_at = html::pt_date_to_iso(*filed);
  return header;
}

Result<HeaderReading> fetch_case_header(ZavuzuClient& client, const processos::ProcessRef& process) {
  auto page = client.get_text("/habilus/myhabilus/dp.aspx?ID=" + processos::encode_id(process.id) +
                              "&UNO=" + processos::encode_id(process.uno));
  if (!page) return page.error();
  // Tested before the status, because an error page delivered with status 200 would otherwise be
  // parsed as a case.
  if (html::looks_like_erro_page(page->body, page->url))
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, "dp.aspx redirected to error at " + page->url);
  if (!platform::http::is_success(page->status))
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response,
                             "dp.aspx returned HTTP " + std::to_string(page->status) + " at " + page->url);
  // A refusal travels as a successful `Result`, so callers must still look at which alternative
  // they got.
  return parse_case_header(page->body);
}

}  // namespace zavuzu::detail
