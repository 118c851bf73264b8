#pragma once
// The grid of unread notifications and citations (NotCitIndex.aspx), read into one record per
// notified act.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "platform/html/document.h"

namespace zavuzu::notifications {

/// The unread notifications page.
inline constexpr const char* kNotificationsPath = "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";

/// One unread notification; every member present, the empty text when the grid lacks it.
struct NotificationRow {
  std::string origem;
  std::string data_elaboracao;  ///< the date as the portal writes it
  std::string acto;
  std::string tribunal;
  std::string un_org;
  std::string processo;  ///< the court case number of the notified case
  std::string especie;
  std::string referencia;  ///< the notified act's reference; never empty

  /// The eight members as strings, in declaration order ("origem", "dataElaboracao", ...).
  framework::Json to_json() const;
};

/// The element text of the first element with exactly that id; absent when none.
std::optional<std::string> text_by_id(const platform::html::Document& doc, std::string_view id);
/// One row per "_IdDoc" span with text, in document order; any other page gives none.
std::vector<NotificationRow> parse_notifications_grid(std::string_view body);

}  // namespace zavuzu::notifications
