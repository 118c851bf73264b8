#include "src/zavuzu/notifications.h"

#include "src/zavuzu/html.h"

namespace zavuzu::notifications {

namespace {

using platform::html::Node;

constexpr std::string_view kIdDocSuffix = "_IdDoc";

/// The first element with exactly that id; empty when none or when the id breaks the selector.
Node element_by_id(const platform::html::Document& doc, std::string_view id) {
  return doc.select_first("[id=\"" + std::string(id) + "\"]");
}

/// The case number: the first non-empty cell after the cell that holds the unOrg element.
std::string processo_after(const platform::html::Document& doc, const std::string& prefix) {
  Node un_org = element_by_id(doc, prefix + "_DescricaoUnidadeOrganica");
  if (!un_org) return {};
  Node cell = un_org.parent();
  if (!cell || cell.tag() != "td") return {};
  for (const Node& sibling : cell.following_siblings()) {
    if (!sibling.is_element() || sibling.tag() != "td") continue;
    std::string text = html::element_text(sibling);
    if (!text.empty()) return html::normalize_whitespace(text);
  }
  return {};
}

}  // namespace

framework::Json NotificationRow::to_json() const {
  framework::Json j = framework::Json::object();
  j["origem"] = origem;
  j["dataElaboracao"] = data_elaboracao;
  j["acto"] = acto;
  j["tribunal"] = tribunal;
  j["unOrg"] = un_org;
  j["processo"] = processo;
  j["especie"] = especie;
  j["referencia"] = referencia;
  return j;
}

std::optional<std::string> text_by_id(const platform::html::Document& doc, std::string_view id) {
  Node el = element_by_id(doc, id);
  if (!el) return std::nullopt;
  return html::element_text(el);
}

std::vector<NotificationRow> parse_notifications_grid(std::string_view body) {
  std::vector<NotificationRow> rows;
  const auto doc = platform::html::Document::parse(body);
  for (const Node& span : doc.select("span[id$='_IdDoc']")) {
    const std::string id(span.attr("id").value_or(""));
    if (id.size() < kIdDocSuffix.size() || id.compare(id.size() - kIdDocSuffix.size(), kIdDocSuffix.size(), kIdDocSuffix) != 0)
      continue;
    const std::string prefix = id.substr(0, id.size() - kIdDocSuffix.size());
    const std::string reference = html::element_text(span);
    if (reference.empty()) continue;
    auto field = [&](const char* suffix) { return text_by_id(doc, prefix + suffix).value_or(""); };
    NotificationRow row;
    row.origem = field("_lblOrigem");
    row.data_elaboracao = field("_DataElaboracao");
    row.acto = field("_NomeActo");
    row.tribunal = field("_NomeTribunal");
    row.un_org = field("_DescricaoUnidadeOrganica");
    row.processo = processo_after(doc, prefix);
    row.especie = field("_DescricaoEspecie");
    row.referencia = html::normalize_whitespace(reference);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zavuzu::notifications
