#include "src/zavuzu/notifications.h"

#include <array>
#include <unordered_map>

#include "platform/html/id_index.h"
#include "platform/html/selector.h"
#include "src/zavuzu/html.h"

namespace zavuzu::notifications {

namespace {

using platform::html::Node;

constexpr std::string_view kIdDocSuffix = "_IdDoc";
/// The id endings of a row's elements, the reference's included.
constexpr std::array<std::string_view, 7> kRowSuffixes = {"_lblOrigem",   "_DataElaboracao", "_NomeActo",
                                                          "_NomeTribunal", "_DescricaoUnidadeOrganica",
                                                          "_DescricaoEspecie", kIdDocSuffix};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

/// Reads the texts of one page's rows, each element's text once. The text of a row's element leaves
/// out the rows' elements nested in it, and the text of a cell the cells nested in it, so that no
/// text is read again for every element around it.
class GridReader {
 public:
  explicit GridReader(const platform::html::Document& doc) : ids_(doc.root()) {}

  /// The text of a row's reference span (each span is one row's: it is not kept).
  static std::string reference_text(const Node& span) { return html::element_text(span, nested_row_element); }

  /// The text of the first element whose id is the prefix and the suffix; empty when none.
  std::string field(std::string_view prefix, std::string_view suffix) {
    key_.assign(prefix);
    key_.append(suffix);
    Node el = ids_.find(key_);
    return el ? read(el, field_texts_, nested_row_element) : std::string();
  }

  /// The case number: the first non-empty cell after the cell that holds the unOrg element.
  std::string processo_after(std::string_view prefix) {
    key_.assign(prefix);
    key_.append("_DescricaoUnidadeOrganica");
    Node un_org = ids_.find(key_);
    if (!un_org) return {};
    Node cell = un_org.parent();
    if (!cell || cell.tag() != "td") return {};
    Node found = first_nonempty_cell_after(cell);
    return found ? html::normalize_whitespace(cell_text(found)) : std::string();
  }

 private:
  static bool nested_row_element(const Node& n) {
    auto id = n.attr("id");
    if (!id) return false;
    for (auto suffix : kRowSuffixes)
      if (ends_with(*id, suffix)) return true;
    return false;
  }
  static bool nested_cell(const Node& n) { return n.tag() == "td"; }

  using Texts = std::unordered_map<const GumboInternalNode*, std::string>;
  static const std::string& read(const Node& el, Texts& texts, bool (*leave_out)(const Node&)) {
    auto [it, fresh] = texts.try_emplace(el.raw());
    if (fresh) it->second = html::element_text(el, leave_out);
    return it->second;
  }
  const std::string& cell_text(const Node& td) { return read(td, cell_texts_, nested_cell); }

  /// The first td after `cell` among its siblings whose text is not empty. The answer is kept for
  /// every sibling passed on the way, so that siblings are walked once however many rows ask.
  Node first_nonempty_cell_after(const Node& cell) {
    std::vector<const GumboInternalNode*> passed;
    Node found;
    for (Node at = cell;;) {
      if (auto it = after_.find(at.raw()); it != after_.end()) {
        found = it->second;
        break;
      }
      passed.push_back(at.raw());
      at = at.next_element_sibling();
      if (!at) break;
      if (at.tag() == "td" && !cell_text(at).empty()) {
        found = at;
        break;
      }
    }
    for (auto* p : passed) after_[p] = found;
    return found;
  }

  platform::html::IdIndex ids_;
  std::string key_;  ///< the id looked up, built in place
  Texts field_texts_, cell_texts_;
  std::unordered_map<const GumboInternalNode*, Node> after_;  ///< sibling -> first non-empty td after it
};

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
  Node el = platform::html::IdIndex(doc.root()).find(id);
  if (!el) return std::nullopt;
  return html::element_text(el);
}

std::vector<NotificationRow> parse_notifications_grid(std::string_view body) {
  std::vector<NotificationRow> rows;
  const auto doc = platform::html::Document::parse(body);
  static const auto selector = platform::html::Selector::parse("span[id$='_IdDoc']");
  const auto spans = doc.select(*selector);
  if (spans.empty()) return rows;
  GridReader reader(doc);
  // Rows that repeat one element's text (a page giving many rows one id) could hold far more text
  // than the page itself: the rows stop once their text passes twice the page's size.
  std::size_t budget = 2 * body.size() + 64 * 1024;
  for (const Node& span : spans) {
    const std::string_view id = span.attr("id").value_or("");
    if (!ends_with(id, kIdDocSuffix)) continue;
    const std::string_view prefix = std::string_view(id).substr(0, id.size() - kIdDocSuffix.size());
    const std::string reference = GridReader::reference_text(span);
    if (reference.empty()) continue;
    auto field = [&](std::string_view suffix) { return reader.field(prefix, suffix); };
    NotificationRow row;
    row.origem = field("_lblOrigem");
    row.data_elaboracao = field("_DataElaboracao");
    row.acto = field("_NomeActo");
    row.tribunal = field("_NomeTribunal");
    row.un_org = field("_DescricaoUnidadeOrganica");
    row.processo = reader.processo_after(prefix);
    row.especie = field("_DescricaoEspecie");
    row.referencia = html::normalize_whitespace(reference);
    const std::size_t size = row.origem.size() + row.data_elaboracao.size() + row.acto.size() + row.tribunal.size() +
                             row.un_org.size() + row.processo.size() + row.especie.size() + row.referencia.size();
    if (size > budget) break;
    budget -= size;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zavuzu::notifications
