/*
 * Turns the portal's markup into plain values and recognises its special pages. Form fields, table
 * rows and messages come from the parsed tree, while login, entry and error pages are told by
 * substrings of the lower-cased body or final URL. The functions share no state, and those that
 * take a body and need a tree parse it themselves. Text goes through one trimming helper, so an
 * element holding only white space counts as empty.
 */
#include "src/zavuzu/html.h"

#include "base/ascii.h"
#include "base/compiler_bugs.h"
#include "base/white_space.h"
#include "platform/html/tree.h"

namespace zavuzu::html {

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// True for empty text, so pt_date_to_iso checks the lengths first.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string trim(std::string_view text) { return std::string(base::trim_white_space(text)); }

// The name goes into the selector as it stands, so it must hold no double quote. An empty value
// attribute gives an empty string; only a missing input or attribute gives nothing.
std::optional<std::string> input_value(const platform::html::Document& doc, std::string_view name) {
  auto selector = platform::html::Selector::parse("input[name=\"" + std::string(name) + "\"]");
  if (!selector) return std::nullopt;
  platform::html::Node input = selector->select_first(doc.root());
  if (!input) return std::nullopt;
  auto value = input.attr("value");
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::string element_text(const platform::html::Node& element, const platform::html::LeaveOut& leave_out) {
  return trim(leave_out ? element.text(leave_out) : element.text());
}

// Collects rows and cells in one walk. If an outer row's second cell holds an inner row with cells
// c and d, the outer row lists a, b, c, d and the inner one c, d, up to max_cells each.
std::vector<TableRow> table_rows(const platform::html::Document& doc, const platform::html::Selector& rows,
                                 std::size_t max_cells) {
  namespace h = platform::html;
  std::vector<TableRow> out;
  // Every td goes to the open rows that still have room for it. An outer row holds every cell of
  // the rows inside it, so those with room are the innermost ones, and each cell costs one step
  // more than the rows it goes to.
  std::vector<std::size_t> open;
  rows.walk(
      doc.root(),
      [&](const h::Node& n, bool matches) {
        if (matches) {
          // An index, not a pointer, because out may reallocate as it grows.
          open.push_back(out.size());
          out.push_back(TableRow{n, {}});
        }
        // Goes from the innermost row outwards and may stop at the first full one: a row has
        // received every cell of the rows inside it, so those further out are full too.
        if (n.raw()->v.element.tag == GUMBO_TAG_TD)
          for (auto k = open.rbegin(); k != open.rend() && out[*k].cells.size() < max_cells; ++k)
            out[*k].cells.push_back(n);
      },
      [&](const h::Node& n) {
        // Called for every node that closes; only the innermost open row is removed.
        if (!open.empty() && out[open.back()].tr == n) open.pop_back();
      });
  return out;
}

// Offers each match to the callback in document order, and the first non-empty answer ends the
// walk. An empty answer means "go on", so matches inside the refused element are tried as well.
std::optional<std::string> first_value(
    const platform::html::Document& doc, const platform::html::Selector& selector,
    const std::function<std::string(const platform::html::Node& element, std::string text)>& value) {
  namespace h = platform::html;
  std::optional<std::string> found;
  std::vector<const GumboNode*> empty;  // open matches whose text is empty
  h::walk_pruned(
      doc.root().raw(),
      [&](const GumboNode* n) {
        if (!h::is_element_node(n) || !selector.matches(h::Node(n))) return h::Step::descend;
        // Inside an element without text every match has empty text too, so it is not read again
        // at each level.
        const bool known_empty = !empty.empty();
        std::string text = known_empty ? std::string() : element_text(h::Node(n));
        // Taken before the text is moved into the callback.
        const bool text_empty = text.empty();
        std::string answer = value(h::Node(n), std::move(text));
        if (!answer.empty()) {
          found = std::move(answer);
          return h::Step::stop;
        }
        if (text_empty && !known_empty) empty.push_back(n);
        return h::Step::descend;
      },
      [&](const GumboNode* n) {
        if (!empty.empty() && empty.back() == n) empty.pop_back();
      });
  return found;
}

// White space at the ends disappears and each run inside becomes one space: "  a \n b " gives "a
// b".
std::string normalize_whitespace(std::string_view text) {
  std::string out;
  std::size_t i = 0, piece_start = 0;
  bool in_piece = false;
  while (i < text.size()) {
    std::size_t at = i;
    // The call moves i past the character it examines, so at keeps where that character began.
    if (base::next_is_white_space(text, i)) {
      if (in_piece) {
        if (!out.empty()) out += ' ';
        out.append(text.substr(piece_start, at - piece_start));
        in_piece = false;
      }
    } else if (!in_piece) {
      in_piece = true;
      piece_start = at;
    }
  }
  // The last piece has no white space after it to close it.
  if (in_piece) {
    if (!out.empty()) out += ' ';
    out.append(text.substr(piece_start));
  }
  return out;
}

// Reads day, month, year: "5/3/2024" gives "2024-03-05T00:00:00.000Z". Only lengths and digits are
// checked, not the calendar, and a text with a time after the year is refused because the year
// must be four characters.
std::optional<std::string> pt_date_to_iso(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  char sep;
  if (t.find('/') != std::string::npos)
    sep = '/';
  else if (t.find('-') != std::string::npos)
    sep = '-';
  else
    return std::nullopt;
  std::string_view rest = t;
  std::string_view parts[3];
  int count = 0;
  for (;;) {
    std::size_t at = rest.find(sep);
    // Refuses a fourth part before it could be written past the array.
    if (count == 3) return std::nullopt;
    parts[count++] = rest.substr(0, at);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (count != 3) return std::nullopt;
  const std::string_view day = parts[0], month = parts[1], year = parts[2];
  if (day.empty() || day.size() > 2 || month.empty() || month.size() > 2 || year.size() != 4) return std::nullopt;
  if (!all_digits(day) || !all_digits(month) || !all_digits(year)) return std::nullopt;
  // GCC 12 bug 105651: a false -Wrestrict on "text" + std::string&& (see base/compiler_bugs.h).
  QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
  auto pad = [](std::string_view s) { return s.size() == 1 ? "0" + std::string(s) : std::string(s); };
  QUENDRA_GCC12_STRING_RESTRICT_BUG_END
  return std::string(year) + "-" + pad(month) + "-" + pad(day) + "T00:00:00.000Z";
}

bool looks_like_login_page(std::string_view body) {
  const std::string lower = base::ascii_lowercase(body);
  return contains(lower, "txtusername") && contains(lower, "txtuserpass");
}

// The URL alone does not decide, because the login form may be served under it.
bool looks_like_entrada_page(std::string_view body, std::string_view final_url) {
  return contains(base::ascii_lowercase(final_url), "entrada.aspx") && !looks_like_login_page(body);
}

bool looks_like_erro_page(std::string_view body, std::string_view final_url) {
  if (contains(base::ascii_lowercase(final_url), "erro.aspx")) return true;
  const std::string lower = base::ascii_lowercase(body);
  return contains(lower, "zavuzu - erro inesperado") || contains(lower, "não foi possível processar o pedido") ||
         contains(lower, "nao foi possivel processar o pedido");
}

Result<LoginForm> parse_login_form(std::string_view body) {
  auto doc = platform::html::Document::parse(body);
  LoginForm form;
  auto viewstate = input_value(doc, "__VIEWSTATE");
  // The other two hidden fields may be absent and are then empty; without this one the page is not
  // taken for a login form.
  if (!viewstate)
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, "login page missing __VIEWSTATE");
  form.viewstate = std::move(*viewstate);
  form.viewstate_generator = input_value(doc, "__VIEWSTATEGENERATOR").value_or("");
  form.event_validation = input_value(doc, "__EVENTVALIDATION").value_or("");

  for (const char* sel : {"input[name*=\"Captcha\"]", "input[id*=\"Captcha\"]", "input[name*=\"captcha\"]",
                          "input[id*=\"captcha\"]"}) {
    for (const auto& input : doc.select(sel)) {
      auto type = input.attr("type");
      // A hidden captcha field asks nothing of the user and is passed over; an input without a
      // type is a text field and counts.
      if (!type || *type != "hidden") {
        form.captcha = true;
        return form;
      }
    }
  }
  for (const char* sel : {"img[src*=\"Captcha\"]", "img[id*=\"Captcha\"]", "img[src*=\"captcha\"]",
                          "img[id*=\"captcha\"]"}) {
    if (doc.select_first(sel)) {
      form.captcha = true;
      return form;
    }
  }
  // Last resort on the raw text, which also finds names that occur only in scripts.
  const std::string lower = base::ascii_lowercase(body);
  form.captcha = contains(lower, "txtcaptcha") || contains(lower, "captcha.jpg") || contains(lower, "name=\"captchafield\"");
  return form;
}

// Unlike parse_login_form, a missing field is no error here and is posted as empty text.
AspNetFields parse_aspnet_fields(std::string_view body) {
  auto doc = platform::html::Document::parse(body);
  AspNetFields f;
  f.viewstate = input_value(doc, "__VIEWSTATE").value_or("");
  f.viewstate_generator = input_value(doc, "__VIEWSTATEGENERATOR").value_or("");
  f.event_validation = input_value(doc, "__EVENTVALIDATION").value_or("");
  return f;
}

// The order of the selectors ranks the answers: a match of an earlier one wins even if a later one
// matches higher up the page. Empty placeholders are skipped.
std::optional<std::string> login_error_message(std::string_view body) {
  auto doc = platform::html::Document::parse(body);
  for (const char* sel : {"span[id*=\"Error\"]", "span[id*=\"error\"]", "span[class*=\"error\"]", "div[class*=\"error\"]",
                          "#lblError", ".validation-summary-errors"}) {
    auto selector = platform::html::Selector::parse(sel);
    if (auto text = first_value(doc, *selector, [](const platform::html::Node&, std::string t) { return t; }))
      return text;
  }
  return std::nullopt;
}

}  // namespace zavuzu::html
