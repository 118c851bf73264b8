#pragma once
// The case header page (dp.aspx): court, section, species, value of the action and filing date,
// or the reason the page gives no header.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/json.h"
#include "platform/html/document.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/error.h"
#include "src/zavuzu/processos.h"

namespace zavuzu::detail {

/// The header of one case; each field absent when the page has none.
struct CaseHeader {
  std::optional<std::string> court;
  std::optional<std::string> court_section;
  std::optional<std::string> species;
  std::optional<std::string> action_value;  ///< a decimal text such as "1234.56"
  std::optional<std::string> filed_at;      ///< ISO timestamp

  /// {"court", "courtSection", "species", "actionValue", "filedAt"}, absent ones left out.
  framework::Json to_json() const;
};

/// Why a header page describes no case (the portal's error label, or no court and no number).
struct HeaderRefusal {
  std::string reason;
};

/// What a header page reads as: a header or a refusal.
using HeaderReading = std::variant<CaseHeader, HeaderRefusal>;

/// The normalised text of the first element with that id; absent when none or empty.
std::optional<std::string> text_by_id(const platform::html::Document& doc, std::string_view id);
/// The amount of lblVal as a decimal text ("1.234,56 €" gives "1234.56"); absent when not a number.
std::optional<std::string> normalize_amount(std::string_view text);
/// Reads a header page.
HeaderReading parse_case_header(std::string_view body);
/// Fetches dp.aspx of the process and reads it; a failed fetch is an error.
Result<HeaderReading> fetch_case_header(ZavuzuClient& client, const processos::ProcessRef& process);

}  // namespace zavuzu::detail
