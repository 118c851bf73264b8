#pragma once
// Page recognition and form helpers for the portal's ASP.NET pages: recognisers of the login,
// entry and error pages, readers of the hidden form fields, the login error message, one input's
// value, and the text helpers the page readers share.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/html/document.h"
#include "platform/html/selector.h"
#include "src/zavuzu/error.h"

namespace zavuzu::html {

/// What the login page offers for the login POST.
struct LoginForm {
  std::string viewstate;
  std::string viewstate_generator;  ///< empty when absent
  std::string event_validation;     ///< empty when absent
  bool captcha = false;             ///< the page asks for a CAPTCHA
};

/// The hidden ASP.NET fields of any page, for a postback (each empty when absent).
struct AspNetFields {
  std::string viewstate;
  std::string viewstate_generator;
  std::string event_validation;
};

/// The text with Unicode white space (no-break space included) removed at both ends.
std::string trim(std::string_view text);
/// The "value" of the first input named `name`; none when there is no such input or it has no value.
std::optional<std::string> input_value(const platform::html::Document& doc, std::string_view name);
/// All text beneath the element, joined, then trimmed; the elements `leave_out` answers true for
/// are left out with all they hold.
std::string element_text(const platform::html::Node& element, const platform::html::LeaveOut& leave_out = {});
/// A table row with its first cells: the td elements inside it at any depth, in document order.
struct TableRow {
  platform::html::Node tr;
  std::vector<platform::html::Node> cells;  ///< at most the number asked for
};
/// The elements matching `rows`, in document order, each with its first `max_cells` cells; one walk
/// of the page, however the rows nest.
std::vector<TableRow> table_rows(const platform::html::Document& doc, const platform::html::Selector& rows,
                                 std::size_t max_cells);

/// The first non-empty answer of `value` for the elements matching `selector`, in document order;
/// `value` is given each element and its element_text. Inside an element whose text is empty every
/// text is empty: those are not read again.
std::optional<std::string> first_value(
    const platform::html::Document& doc, const platform::html::Selector& selector,
    const std::function<std::string(const platform::html::Node& element, std::string text)>& value);

/// Elements held by identity, to be left out of a reading with all they hold.
class ElementSet {
 public:
  void add(const platform::html::Node& element) { set_.insert(element.raw()); }
  bool contains(const platform::html::Node& element) const { return set_.count(element.raw()) > 0; }
  /// Leaves out the elements of the set; the set must outlive it.
  platform::html::LeaveOut leave_out() const {
    return [this](const platform::html::Node& n) { return contains(n); };
  }

 private:
  std::unordered_set<const GumboInternalNode*> set_;
};

/// Runs of Unicode white space become one blank; the ends are dropped.
std::string normalize_whitespace(std::string_view text);
/// "d/m/yyyy" or "d-m-yyyy" as "yyyy-mm-ddT00:00:00.000Z"; none for anything else.
std::optional<std::string> pt_date_to_iso(std::string_view text);
/// The body holds both login inputs.
bool looks_like_login_page(std::string_view body);
/// The final URL names Entrada.aspx and the body is not the login page.
bool looks_like_entrada_page(std::string_view body, std::string_view final_url);
/// The final URL names Erro.aspx, or the body holds one of the portal's error sentences.
bool looks_like_erro_page(std::string_view body, std::string_view final_url);
/// The login page's hidden fields and CAPTCHA flag; fails without a "__VIEWSTATE" value.
Result<LoginForm> parse_login_form(std::string_view body);
/// The hidden fields of any page; never fails.
AspNetFields parse_aspnet_fields(std::string_view body);
/// The portal's own error text on a login page; none when no error element has text.
std::optional<std::string> login_error_message(std::string_view body);

}  // namespace zavuzu::html
